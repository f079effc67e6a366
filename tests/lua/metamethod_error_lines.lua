-- error(msg, 2) in a metamethod names the line Lua gives the operation's code: the operator's,
-- the end of an index, the line a stored value ends on; a call's is where its expression starts
do
local mt = {__add = function(a, b) error("bad add", 2) end,
            __index = function(t, k) error("bad index", 2) end,
            __concat = function(a, b) error("bad concat", 2) end,
            __lt = function(a, b) error("bad lt", 2) end,
            __call = function(self) error("bad call", 2) end,
            __unm = function(a) error("bad unm", 2) end}
local t = setmetatable({}, mt)
print(pcall(function()
  local x = 1 +
    t
end))
print(pcall(function()
  local x = t
    + 1
end))
print(pcall(function()
  local x = "a" ..
    t
end))
print(pcall(function()
  local x = (
    t).field
end))
print(pcall(function()
  local x = t[
    1]
end))
print(pcall(function()
  local x = 1 <
    t
end))
print(pcall(function()
  local x = t(
    1)
end))
print(pcall(function()
  local x = -
    t
end))
print(pcall(function()
  local x = t
    .y
end))
print(pcall(function()
  return 1 +
    t
end))
end
do
local mt = {__eq = function(a, b) error("bad eq", 2) end,
            __le = function(a, b) error("bad le", 2) end,
            __len = function(a) error("bad len", 2) end,
            __newindex = function(t, k, v) error("bad newindex", 2) end,
            __index = function(t, k) error("bad index", 2) end,
            __band = function(a, b) error("bad band", 2) end}
local t = setmetatable({}, mt)
local u = setmetatable({}, mt)
print(pcall(function()
  local x = t ==
    u
end))
print(pcall(function()
  local x = t
    >= 1
end))
print(pcall(function()
  local x = #
    t
end))
print(pcall(function()
  t.a
    = 1
end))
print(pcall(function()
  t[
    "a"] = 1
end))
print(pcall(function()
  local x = t & 
    1
end))
print(pcall(function()
  local x = t.a.b
end))
print(pcall(function()
  local x = t["k"
    ]
end))
print(pcall(function()
  local x = 1 + (t
    & 2)
end))
end
do
local function f() error("in f", 2) end
local t = setmetatable({}, {__index = function() error("idx", 2) end,
  __newindex = function() error("newidx", 2) end, __add = function() error("add", 2) end})
local x
print(pcall(function()
  x = f(
    1)
end))
print(pcall(function()
  x = 1 +
    f()
end))
print(pcall(function()
  f(1,
    2)
end))
print(pcall(function()
  local y = {f(
  )}
end))
print(pcall(function()
  x = t
    .a
end))
print(pcall(function()
  x, t.b = 1,
    2
end))
print(pcall(function()
  t.b, x = 1,
    2
end))
print(pcall(function()
  t[1], t
    [2] = 1, 2
end))
print(pcall(function()
  return t
    + 1
end))
print(pcall(function()
  local z = 1 + 2 +
    (t + 1)
end))
print(pcall(function() return 1 + t end))
end
do
local t = setmetatable({}, {__index = function() error("idx", 2) end,
  __newindex = function() error("newidx", 2) end, __lt = function() error("lt", 2) end})
local x, y
print(pcall(function()
  x, y = t.a, 1 +
    2
end))
print(pcall(function()
  x = 1 < (
    t
  )
end))
print(pcall(function()
  t.b = (function() return 1 end)(
  )
end))
print(pcall(function()
  t.c, x = 1, {
  }
end))
print(pcall(function()
  local z = t >= (function() return 1 end)(
    1)
end))
end
