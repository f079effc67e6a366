-- table.sort without a comparison function orders tables by their __lt; zero to a negative
-- power is infinite, -0.0 to an odd one negative.
local mt = {__lt = function(a, b) return a.v < b.v end}
local t = {}
for _, v in ipairs({5, 2, 9, 1, 7, 3}) do t[#t + 1] = setmetatable({v = v}, mt) end
table.sort(t)
for i = 1, #t do io.write(t[i].v, " ") end
print()
print(pcall(table.sort, {{}, {}}))
print((-0.0) ^ -1, (-0.0) ^ -3, (-0.0) ^ -2, (-0.0) ^ 3, 0.0 ^ -1, (-0.0) ^ -0.5)
-- A float loop starting at NaN runs once, as Lua's tests have it; one up to NaN never runs.
for i = 0/0, 1 do print("nan start", i ~= i) end
for i = 1, 0/0 do print("never") end
for i = 1.0, 3 do io.write(i, " ") end
for i = 3.0, 1, -0.5 do io.write(i, " ") end
for i = 1.0, 0 do io.write("never") end
print()
