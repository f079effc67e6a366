#!/usr/bin/env lua
-- a byte order mark, then a "#!" line: both skipped
print("after the mark")
print(pcall(function() error("line four") end))
