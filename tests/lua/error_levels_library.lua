-- error levels that pass through a library function: Lua counts each one (pcall, table.sort,
-- tostring, print) as a level with no position
local function check(v)
  if type(v) ~= "number" then error("number expected", 2) end
  return v
end
print(pcall(check, "x"))
print(pcall(function() error("lvl2", 2) end))
print(pcall(function() error("lvl3", 3) end))
local function f()
  return pcall(function() error("in f", 3) end)
end
print(f())
print(pcall(pcall, function() error("two", 2) end))
print(pcall(pcall, function() error("three", 3) end))
print(pcall(pcall, function() error("four", 4) end))
local ok, e = pcall(table.sort, {3, 2, 1}, function(a, b) error("cmp", 2) end)
print(ok, e)
ok, e = pcall(table.sort, {3, 2, 1}, function(a, b) error("cmp3", 3) end)
print(ok, e)
local t = setmetatable({}, {__tostring = function() error("ts", 2) end})
print(pcall(tostring, t))
local function g()
  check("y")
end
print(pcall(g))
local function rec(n)
  if n == 0 then error("deep", 2) end
  return rec(n - 1)
end
print(pcall(rec, 3))
local function viaf() local r = {pcall(check, {})} return r[2] end
print(viaf())
-- a function literal inside the library call, calling another function
print(pcall(function()
  local function g() error("inner", 2) end
  g()
end))
print(pcall(function()
  local function g() error("inner3", 3) end
  g()
end))
-- recursion through pcall: each pcall is a level
local function r(n)
  if n == 0 then error("r", 2) end
  local ok, e = pcall(r, n - 1)
  error(e, 0)
end
print(pcall(r, 3))
local function r3(n)
  if n == 0 then error("r3", 4) end
  local ok, e = pcall(r3, n - 1)
  error(e, 0)
end
print(pcall(r3, 3))
-- metamethods run by the operation, not by a library function
local mt = {__add = function(a, b) error("add", 2) end,
            __index = function(t, k) error("idx " .. k, 2) end}
local v = setmetatable({}, mt)
print(pcall(function() return v + 1 end))
print(pcall(function() return v.key end))
print(pcall(function()
  return 1 +
    v
end))
-- sort's comparison: level 2 is sort, level 3 the caller of sort
local function sorter()
  table.sort({1, 2, 3}, function(a, b) error("s3", 3) end)
end
print(pcall(sorter))
-- print calls __tostring
local p = setmetatable({}, {__tostring = function() error("pts", 2) end})
print(pcall(print, p))
print(pcall(function() print(p) end))
print(pcall(function() return tostring(p) end))
local p3 = setmetatable({}, {__tostring = function() error("pts3", 3) end})
print(pcall(function()
  return tostring(p3)
end))
-- a library function called by pcall that calls a Lua function
print(pcall(table.sort, {3, 1, 2}, function(a, b) error("viasort", 3) end))
print(pcall(table.sort, {3, 1, 2}, function(a, b) error("viasort4", 4) end))
print(pcall(tostring, p3))
-- an error that a pcall caught leaves no library call behind
local ok = pcall(table.sort, {3, 1, 2}, function() error({}) end)
local function after() error("after", 2) end
local function callafter()
  after()
end
print(pcall(callafter))
-- metamethods a library function runs (ipairs, table.concat, table.insert, math.max, sort's <)
local mt = {__index = function(t, k) error("idx " .. k, 2) end}
local t = setmetatable({1, 2}, mt)
print(pcall(function() for i, v in ipairs(t) do end end))
print(pcall(function() return table.concat(t, ",", 1, 3) end))
print(pcall(function() return table.unpack(t, 1, 3) end))
local n = setmetatable({}, {__newindex = function(t, k, v) error("ni " .. k, 2) end,
                            __len = function() return 0 end})
print(pcall(function() table.insert(n, 5) end))
print(pcall(function()
  table.insert(n, 5)
end))
local lt = {__lt = function(a, b) error("lt", 2) end}
local a, b = setmetatable({}, lt), setmetatable({}, lt)
print(pcall(function() return math.max(a, b) end))
print(pcall(function() return a < b end))
print(pcall(function() table.sort({a, b, a}) end))
local ln = setmetatable({}, {__len = function() error("len", 2) end})
print(pcall(function() return #ln end))
print(pcall(function() return table.insert(ln, 1) end))
local ts = setmetatable({}, {__tostring = function() error("fmt", 2) end})
print(pcall(function() return string.format("%s", ts) end))
print(pcall(function() return ("x"):rep(2) .. tostring(ts) end))
local ix3 = setmetatable({1}, {__index = function(t, k) error("ix3", 3) end})
local function user()
  for i, v in ipairs(ix3) do end
end
print(pcall(user))
local function user2()
  return table.concat(ix3, ",", 1, 2)
end
print(pcall(user2))

-- a library call inside a function literal that a Lua call's arguments hold: that call's
-- frame is no library function's
do
local function each(list, fn)
  if type(list) ~= "table" then error("each: list expected", 2) end
  for _, x in ipairs(list) do fn(x) end
end
local function walk(node)
  each(node.kids, function(k)
    local ok, e = pcall(walk, k)
    if not ok then print(e) end
  end)
end
walk({kids = {{kids = {{}}}}})
end
-- string.format's %s and the table functions' __len: one library function, one level
do
local L = 2
local o = setmetatable({}, {__tostring = function() error("ts", L) end})
local function fm()
  local s = string.format("%s", o)
  return s
end
local function ts()
  local s = tostring(o)
  return s
end
local function outer(f)
  local ok, e = pcall(f)
  return e
end
for l = 2, 5 do
  L = l
  print(l, "format", outer(fm))
  print(l, "tostring", outer(ts))
end
end
do
local L = 2
local o = setmetatable({}, {__len = function() error("len", L) end})
local fs = {
  insert = function() table.insert(o, 1) end,
  concat = function() local s = table.concat(o) return s end,
  unpack = function() local a = table.unpack(o) return a end,
  remove = function() local a = table.remove(o) return a end,
  len = function() local a = #o return a end,
}
local function outer(f)
  local ok, e = pcall(f)
  return e
end
for l = 2, 5 do
  L = l
  for _, n in ipairs({"insert", "concat", "unpack", "remove", "len"}) do
    print(l, n, outer(fs[n]))
  end
end
end
