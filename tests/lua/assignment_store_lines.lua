-- A failed store of an assignment whose values end on a later line than its target: Lua
-- names the line where the values end (the store comes after them).
local function P(...) print(pcall(...)) end
local t = {}
P(function()
  t[nil] =
    1
end)
P(function()
  t.a.b =
    1
end)
P(function()
  local n
  n.x =
    5
end)
P(function()
  local n
  n.x, t.y =
    5,
    6
end)
P(function()
  t[0/0]
    = 1
end)
P(function()
  local mt = setmetatable({}, {__newindex = function(t, k, v) error("ni " .. k) end})
  mt.field =
    1
end)
P(function()
  local u = {}
  u.a.b.c =
    1
end)
P(function()
  t.k = nil; t.a = 1
  local n
  n[1], t.k = t.a,
    2
end)
P(function() local n; n.x = 1 end)
