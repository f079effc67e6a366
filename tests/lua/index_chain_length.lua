-- A chain of __index tables as long as Lua follows (2000 links) finds the field at its end;
-- one link more, or a field missing at the end, is a chain too long.
local function chain(n, leaf)
  local t = leaf
  for i = 1, n do t = setmetatable({}, {__index = t}) end
  return t
end
print(pcall(function() return chain(1999, {}).x end))
print(pcall(function() return chain(1999, {x = "found"}).x end))
print(pcall(function() return chain(2000, {x = "found"}).x end))
print(pcall(function() return chain(2000, {}).x end))
print(pcall(function() return chain(2001, {x = "found"}).x end))
local s = setmetatable({}, {__index = "abc"})
print(pcall(function() return type(s.len) end))
print(pcall(function() return chain(1999, s).len end))
print(pcall(function() return chain(2000, s).len end))
