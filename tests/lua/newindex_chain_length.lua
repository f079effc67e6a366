-- A __newindex chain of 2000 links stores into the table the last link reaches when that
-- table holds the key, as Lua does; one link more is too long.
local function chain(n, last)
  local t = last
  for i = 1, n do t = setmetatable({}, {__index = t, __newindex = t}) end
  return t, last
end
for _, n in ipairs{1999, 2000, 2001} do
  local c, last = chain(n, {10, 20})
  print(n, pcall(function() c[1] = 0 return last[1] end))
  print(n, pcall(function() c[5] = 0 return last[5] end))
  print(n, pcall(function() return c[2], c[3] end))
  print(n, pcall(table.insert, c, 1, 7))
end
