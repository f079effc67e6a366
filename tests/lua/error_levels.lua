-- error's level: 1 the error call, 2 the call of the function that raised it, 3 its caller's
-- call, none past the outermost; a level given as a numeric string or an integral float.
local function a() error("lvl3", 3) end
local function b() a() end
local function c() b() end
print(pcall(function() c() end))
local function d(level) error("lvl2", level) end
local function e(level) d(level) end
print(pcall(function() e(2) end))
print(pcall(function() e("2") end))
print(pcall(function() e(2.0) end))
print(pcall(function() e(1) end))
print(pcall(function() e(0) end))
local function deep() error("far", 50) end
print(pcall(function() deep() end))
print(pcall(error, "x", "y"))
print(pcall(function() error("z", 1.5) end))
-- error called by pcall itself: level 1 is pcall, a library function (no position), level 2
-- the function calling pcall, at the line of that call.
local function f()
  print(pcall(error, "one", 1))
  print(pcall(error, "two", 2))
  print(pcall(error, "three", 3))
  print(pcall(error, "four", 4))
  print(pcall(error, 5, 2))
  print(pcall(error, "bad", "x"))
end
f()
print(pcall(error, "top", 2))
print(pcall(error, "top3", 3))
-- through pcalls that call pcall: each is one more level without a position
print(pcall(pcall, error, "x", 2))
print(pcall(pcall, error, "y", 3))
print(pcall(pcall, pcall, error, "z", 4))
print(pcall(pcall, pcall, error, "w", 3))
print(pcall(pcall))
print(pcall(pcall, pcall))
print(pcall(pcall, error, "bad", {}))
local function g() return pcall(pcall, error, "in g", 3) end
print(g())
