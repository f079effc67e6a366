-- table.insert, remove, concat and unpack take a table's length from __len (which must give
-- an integer) and read and write its items through __index and __newindex, as lua5.4 does.
local backing = {10, 20, 30}
local log = {}
local proxy = setmetatable({}, {
  __index = function(_, k) log[#log + 1] = "get " .. tostring(k); return backing[k] end,
  __newindex = function(_, k, v) log[#log + 1] = "set " .. tostring(k) .. "=" .. tostring(v); backing[k] = v end,
  __len = function() return #backing end})
print(table.remove(proxy))
print(table.remove(proxy, 1))
print(table.concat(log, " "))
print(#backing, backing[1], backing[2], backing[3])
local p2 = setmetatable({}, {__index = backing})
print(table.remove(p2), #p2)
do
  local function proxy(n)
    local b = {}
    for i = 1, n do b[i] = i * 10 end
    return setmetatable({}, {__index = b, __newindex = b, __len = function() return #b end}), b
  end
  local p, b = proxy(3)
  print(table.concat(p, ","), table.unpack(p))
  table.insert(p, 40); table.insert(p, 1, 5)
  print(#b, table.concat(b, ","))
  print(table.remove(p), table.remove(p, 1), #b, table.concat(b, ","))
  print(pcall(table.insert, setmetatable({}, {__len = function() return 2.5 end}), 1))
  print(pcall(table.insert, setmetatable({}, {__len = function() return "2" end}), 1))
  print(pcall(table.concat, setmetatable({}, {__len = function() return 2.0 end, __index = function(_, k) return k end})))
  print(pcall(table.unpack, setmetatable({}, {__len = function() return nil end})))
  print(pcall(table.remove, setmetatable({}, {__len = function() return {} end})))
end
local t = setmetatable({1,2,3}, {__len = function() error("len called") end})
print(pcall(table.concat, t, ",", 1, 2))
print(pcall(table.unpack, t, 1, 2))
print(pcall(table.insert, t, 1, 9))
print(pcall(table.remove, t, 1))
