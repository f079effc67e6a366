-- a .. followed by a vararg or a number that starts with a point, after a space or a line break
local function f(...)
  print("y" .. ...)
  print("x" .. .5, ... .. "z")
end
print(pcall(f, "b", 1))
print("a" .. .25 .. "b")
local s = "p" .. 
  .5
print(s)
print(1 .. 2)
