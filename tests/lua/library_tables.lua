-- The library tables are tables like any other: a program adds to them, reads them as values,
-- shadows and replaces their names, and the string table is also strings' __index.
function string.shout(s) return s:upper() .. "!" end
print(("hey"):shout(), string.shout("x"))
print(getmetatable("").__index == string, rawequal(string, getmetatable("").__index))
table.count = 0
for i = 1, 5 do table.count = table.count + i end
print(table.count, rawget(table, "count"), type(table), type(math.floor))
os.mine = true
local names = {}
for k, v in pairs(os) do if v == true then names[#names + 1] = k end end
print(table.concat(names, ","))
local t = {}
for i = 1, 10 do table.insert(t, i * i) end
print(#t, t[10], select("#", table.unpack(t)))
print(io.write("a", "b") == io.stdout, io.stdout:write("c\n") == io.stdout)
do
  local table = {insert = function(x, v) return "mine " .. v end}
  print(table.insert(nil, 1))
end
print(table.insert == rawget(table, "insert"))
local function lookup(name) return ({string = string, math = math})[name] end
print(lookup("math").max(3, 9, 4), lookup("string").rep("ab", 2))
