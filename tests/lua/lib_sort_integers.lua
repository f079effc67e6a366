-- table.sort of integers only, whatever their sizes and repeats, and of tables that mix them
-- with other values
local seed = 987
local function rnd(n) seed = (seed * 1103515245 + 12345) % 2147483648; return seed % n end
local function show(t) print(#t, table.concat(t, " ")) end

local cases = {
  {}, {7}, {2, 1}, {1, 2, 3, 4, 5}, {5, 4, 3, 2, 1}, {3, 3, 3, 1, 1, 2},
  {-5, 0, 5, -10, 10, 0}, {math.maxinteger, math.mininteger, 0, -1, 1},
}
for _, t in ipairs(cases) do
  table.sort(t)
  show(t)
end
for trial = 1, 5 do
  local t = {}
  for i = 1, 200 + rnd(300) do t[i] = rnd(50) - 25 end
  table.sort(t)
  local ok = true
  for i = 2, #t do if t[i - 1] > t[i] then ok = false end end
  print(#t, ok, t[1], t[#t])
end
-- the same values sorted both ways agree
local a, b = {}, {}
for i = 1, 1000 do a[i] = (i * 7919) % 1009; b[i] = a[i] end
table.sort(a)
table.sort(b, function(x, y) return x < y end)
local same = true
for i = 1, #a do if a[i] ~= b[i] then same = false end end
print(same, a[1], a[500], a[1000])
-- integers and floats: equal values keep their kind where Lua's own steps put them
local mixed = {3, 1.0, 2, 1, 2.0, 0.5}
table.sort(mixed)
print(table.concat(mixed, " "))
-- a hole, a string, a table: Lua's errors
print(pcall(table.sort, {3, nil, 1, 2}))
print(pcall(table.sort, {3, 2, "1"}))
print(pcall(table.sort, {3, {}, 1}))
-- booleans are no integers here, whatever Python makes of them
print(pcall(table.sort, {1, true}))
print(pcall(table.sort, {2, false, 1}))
-- a nil set in the middle of the list part
local holed = {4, 3, 2, 1}
holed[2] = nil
print(pcall(table.sort, holed))
-- a table with a metatable sorts its own integers
local meta = setmetatable({9, 8, 7}, {__index = function() return 0 end})
table.sort(meta)
print(meta[1], meta[2], meta[3], meta[4])
