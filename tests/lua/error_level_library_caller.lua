-- error(msg, level) whose level is a library function that called Lua code (pcall, table.sort,
-- tostring) gives no position: C has no line
print(pcall(function() error("x", 2) end))
print(pcall(function() return error("y", 2) end))
print(pcall(error, "z", 2))
local function f() error("in f", 2) end
print(pcall(function() return f() end))
print(pcall(function() f() end))
local function f() error("in f", 2) end
print(pcall(function()
  return f
  (2)
end))
print(pcall(function() return f(2) end))
local function g() return f(1) end
print(pcall(function() local r = g() return r end))
local t = {3, 1, 2}
print(pcall(table.sort, t, function(a, b) error("cmp", 2) end))
print(pcall(function() table.sort(t, function(a, b) error("cmp3b", 3) end) end))
print(pcall(function()
  pcall(error)
  error("after", 2)
end))
local function lvl3() error("three", 3) end
local function mid() lvl3() end
print(pcall(function()
  mid()
end))
print(pcall(mid))
print(pcall(pcall, error, "pp", 2))
print(pcall(function() return pcall(f) end))
local mt = {__tostring = function() error("ts", 2) end}
print(pcall(tostring, setmetatable({}, mt)))
print(pcall(function() return tostring(setmetatable({}, mt)) end))
print(pcall(function() local s = tostring(setmetatable({}, mt)) return s end))
