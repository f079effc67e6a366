-- The table library at the edges of the integers (positions near math.maxinteger wrap or
-- end as Lua's do) and math.max of one nil, which is one nil; __len gets its operand twice.
print(math.max(nil))
print(math.min(nil))
print(select('#', math.max(nil)))
print(math.max(false), math.max("x"), math.max({}) ~= nil)
local p = setmetatable({}, {__len = function() return math.maxinteger end,
  __newindex = function(t, k, v) print("set", k, v) end})
print(pcall(table.insert, p, "x"))
print(pcall(table.unpack, {}, math.maxinteger - 1, math.maxinteger))
print("after")
print(pcall(table.concat, {}, ",", math.maxinteger, math.maxinteger))
print("after")
local q = setmetatable({}, {__len = function() return math.maxinteger end,
  __index = function(t, k) print("get", k) end})
print(pcall(table.unpack, q, math.maxinteger - 1))
print(pcall(table.concat, q, ",", math.maxinteger - 1))
print(pcall(table.remove, q))
local r = {}
print(pcall(table.unpack, r, math.maxinteger - 1, math.maxinteger))
print(pcall(table.unpack, r, math.mininteger, math.maxinteger))
print(pcall(table.concat, r, ",", math.maxinteger, math.maxinteger))
local U = setmetatable({}, {__len = function(a, b) return rawequal(a, b) and 7 or 0 end})
print(#U, table.unpack(setmetatable({}, {__len = function(a, b) return rawequal(a, b) and 2 or 0 end, __index = function(_, k) return k * 10 end})))
