-- Local functions capture their scope's frame: the frame and the functions only it holds go
-- when the scope ends, while a function that escapes (returned, stored, called last, still
-- running, reached from a global) keeps the frame alive.
local function outer(n)
  local function inner(k) return k * 2 + n end
  return inner(n)
end
local s = 0
for i = 1, 2000 do s = s + outer(i) end
print(s)
local function mk(n)
  local function get() return n end
  return get
end
local fs = {}
for i = 1, 5 do fs[i] = mk(i) end
print(fs[1](), fs[5]())
for i = 1, 3 do
  local function f() return i end
  if i == 2 then break end
  print(f())
end
local t = 0
for i = 1, 100 do
  local function a(x) return x + 1 end
  local function b(x) return a(x) * 2 end
  t = t + b(i)
end
print(t)
local function rec(n)
  local function loop(k, acc) if k == 0 then return acc end return loop(k - 1, acc + k) end
  return loop(n, 0)
end
print(rec(100))
local ok, err = pcall(function()
  for i = 1, 10 do
    local function boom() error("boom " .. i) end
    if i == 7 then boom() end
  end
end)
print(ok, err)
local w = 0
while w < 1000 do
  local function inc(v) return v + 1 end
  w = inc(w)
end
print(w)
do
  local function self(n) if n > 0 then return self(n - 1) end return "done" end
  print(self(50))
end
local r = {}
for i = 1, 3 do
  local function g() return i * 10 end
  r[#r + 1] = (function() return g() end)()
end
print(r[1], r[2], r[3])
local function tailer(n)
  local function fin() return "fin" .. n end
  return fin()
end
print(tailer(3), tailer(4))
for i = 1, 3 do
  local x = {}
  local function put() x[#x + 1] = i; return x end
  print(#put())
end
local acc = {}
for i = 1, 3 do
  local function f() return i end
  acc[i] = f()
  goto cont
  ::cont::
end
print(acc[1], acc[3])
local evens = 0
for i = 1, 500 do
  local function even(n) if n == 0 then return true end return odd(n - 1) end
  function odd(n) if n == 0 then return false end return even(n - 1) end
  if even(i % 4) then evens = evens + 1 end
end
print(evens, odd(3))
local chained = 0
for i = 1, 500 do
  local a = function() return i end
  local b = function() return a() + 1 end
  chained = chained + b()
end
print(chained)
