-- Recursion near the call depth limit through a function with parameters, locals and a
-- concatenation: compiled code whose frames are large still goes as deep as the limit.
local function d(n, a, b, c, e, f, g, h)
  local x1, x2, x3, x4, x5, x6, x7, x8 = n, n, n, n, n, n, n, n
  local s = "s" .. n
  if n == 0 then return 0 end
  return 1 + d(n - 1, a, b, c, e, f, g, h) + (x1 - x8)
end
print(pcall(d, 9990, 1, 2, 3, 4, 5, 6, 7))
