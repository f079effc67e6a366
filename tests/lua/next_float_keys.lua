-- next(t, k) takes k by its exact type, as Lua 5.4.4 does: a float of integer value is no key
-- a table holds (keys are stored as integers), other floats are
print(pcall(next, {1, 2}, 2.0))
print(pcall(next, {x = 1, 5}, 1.0))
print(next({[1.5] = "a"}, 1.5))
print(pcall(next, {}, 1 / 0))
local t = {[3.0] = "three", [2.5] = "half"}
local n = 0
for k, v in pairs(t) do
  n = n + 1
  print(math.type(k), v)
end
print(n, next(t, 2.5) ~= 2.5)
-- floats that are no integers of 64 bits stay float keys, which next takes
local w = {[1e100] = 1, [2^53] = 2}
print(pcall(next, w, 2^53))
print(pcall(next, w, 1e100))
print(pcall(next, w, 2^63))
