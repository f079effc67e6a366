-- A step written as nil is a step given as nil, not a missing one.
print(pcall(function() for i = 1, 3, nil do io.write(i, " ") end end))
print(pcall(function() for i = 1, 3, (nil) do io.write(i, " ") end end))
print(pcall(function() local s; for i = 1, 3, s do io.write(i, " ") end end))
-- a limit ending in a nil of its own is no step
for i = 1, select('#', nil) do io.write("once ", i, "\n") end
for i = 3, select('#', nil, nil), -1 do io.write("down ", i, "\n") end
for i = 1, 2 do io.write("up ", i, "\n") end
-- The three values are evaluated first, then checked: an integer loop's zero step before
-- its limit; otherwise the limit, then the step, then the start.
print(pcall(function() for i = 1, nil, 0 do end end))
print(pcall(function() for i = 1.0, nil, 0 do end end))
print(pcall(function() for i = nil, nil, nil do end end))
print(pcall(function() for i = nil, 1, nil do end end))
print(pcall(function() for i = nil, 1, 0 do end end))
print(pcall(function() for i = nil, 1 do end end))
print(pcall(function() for i = 1, nil, nil do end end))
print(pcall(function() for i = 1, 2, 0.0 do end end))
print(pcall(function() for i = 1, "x" do end end))
print(pcall(function() for i = "1", 2 do io.write(i, " ") end end))
print(pcall(function() for i = 1, 2, "1" do io.write(math.type(i), " ") end end))
print(pcall(function()
  local function f(x) io.write("eval ", tostring(x), " ") return x end
  for i = f(nil), f(1), f(1) do end
end))
