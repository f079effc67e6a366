-- Metamethods, pcall and table.sort's comparisons nest on Lua's C stack: about 200 deep,
-- then "C stack overflow" (Lua functions calling each other take none of it).
local depth = 0
local t = setmetatable({}, {__index = function(t, k) depth = depth + 1; return t[k] end})
print(pcall(function() return t.x end), depth)
depth = 0
print(pcall(function() return t.x end), depth)
depth = 0
local u = setmetatable({}, {__add = function(a, b) depth = depth + 1; return a + b end})
print(pcall(function() return u + 1 end), depth)
depth = 0
local function p() depth = depth + 1; return pcall(p) end
print(p(), depth)
depth = 0
local v = setmetatable({}, {__index = function(t, k) depth = depth + 1; local ok, e = pcall(function() return t[k] end); return e end})
print(v.x, depth)
depth = 0
local w = setmetatable({}, {__tostring = function(s) depth = depth + 1; return tostring(s) end})
print(pcall(tostring, w), depth)
print(select('#', pcall(string.rep)))
local depth = 0
local function p() depth = depth + 1; local ok, e = pcall(p); if not ok then print("inner", depth, e) end return true end
p()
local nest = 0
local function sorter(a, b)
  nest = nest + 1
  if nest < 300 then table.sort({3, 1, 2}, sorter) end
  return a < b
end
print(pcall(table.sort, {2, 1}, sorter), nest)
local function deep(n) if n == 0 then return 0 end return 1 + deep(n - 1) end
print(deep(5000))
local e = setmetatable({}, {__eq = function(a, b) return a == b end})
print(pcall(function() return e == setmetatable({}, getmetatable(e)) end))
