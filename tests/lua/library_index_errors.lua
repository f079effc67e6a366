-- Errors of the library's own indexing (ipairs, table functions, os.time through __index and
-- __newindex that end at a value that can't be indexed, or loop): no position, as in Lua;
-- an error an __index function raises keeps its own.
local t = setmetatable({}, {__index = 5})
print(pcall(function() for i, v in ipairs(t) do print(i, v) end end))
print(pcall(function() return t[1] end))
print(pcall(ipairs(t), t, 0))
print(pcall(table.concat, t))
print(pcall(table.unpack, t, 1, 1))
print(pcall(function() return table.concat(t) end))
print(pcall(function() return table.unpack(t, 1, 1) end))
local loop = setmetatable({}, {})
getmetatable(loop).__index = loop
getmetatable(loop).__newindex = loop
print(pcall(function() return table.concat(loop, ",", 1, 1) end))
print(pcall(function() table.insert(loop, 1, 5) end))
print(pcall(function() return loop[1] end))
local w = setmetatable({}, {__newindex = 7})
print(pcall(function() table.insert(w, 1) end))
print(pcall(function() table.insert(w, 1, 2) end))
print(pcall(function() w[1] = 2 end))
print(pcall(function() return os.time(setmetatable({}, {__index = true})) end))
local f = setmetatable({}, {__index = function(t, k) error("no " .. k) end})
print(pcall(function() return table.concat(f, ",", 1, 1) end))
print(pcall(function() for i, v in ipairs(f) do end end))
