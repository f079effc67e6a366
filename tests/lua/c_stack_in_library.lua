-- One call too many on the C stack fails where it is made: inside a library function
-- (tostring's __tostring, table.sort's comparison, the table library's __len, pairs'
-- __pairs) there is no position; from Lua code (an operator's metamethod) there is one.
local t = setmetatable({}, {__tostring = function(s) return tostring(s) end})
print(pcall(tostring, t))
local f = setmetatable({}, {__tostring = function(s) return string.format("%s", s) end})
print(pcall(tostring, f))
local function cmp(a, b) table.sort({2, 1}, cmp) return a < b end
print(pcall(table.sort, {2, 1}, cmp))
local l
l = setmetatable({}, {__len = function() table.insert(l, 1) return 0 end})
print(pcall(table.insert, l, 1))
local p
p = setmetatable({}, {__pairs = function() for _ in pairs(p) do end end})
print(pcall(pairs, p))
local a
a = setmetatable({}, {__add = function(x, y) return x + y end})
print(pcall(function() return a + 1 end))
print(select('#', pcall(tostring, t)))
