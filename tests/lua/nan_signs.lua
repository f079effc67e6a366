-- the sign of a NaN shows when printed (-nan or nan); these are the signs C's libm gives
local nan = -(0/0)  -- 0/0 is -nan: the processor's own NaN
local cases = {0/0, nan, 1, -1, 0.0, -0.0, 2, 3, -3, 0.5, -2.5, math.huge, -math.huge, 1e300}
local pow, mod = {}, {}
for i = 1, #cases do
  for j = 1, #cases do
    local a, b = cases[i], cases[j]
    pow[#pow + 1] = tostring(a ^ b)
    mod[#mod + 1] = tostring(a % b)
  end
end
print(table.concat(pow, " "))
print(table.concat(mod, " "))
for i = 1, #cases do
  io.write(tostring(math.fmod(cases[i], 2.0)), " ", tostring(math.fmod(5.5, cases[i])), " ")
end
print()
print(pcall(math.fmod, 0/0, 0), pcall(math.fmod, nan, 0.0), (0/0) % 0, nan % 0)
print(string.format("%.1f %5.2f %g", 0/0, nan, nan), math.abs(0/0), -nan, nan * -1)
