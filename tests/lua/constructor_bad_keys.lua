-- a keyed field of a constructor is stored as soon as its value is made: a nil or NaN key fails
-- on the line where the value ends, before the fields after it are evaluated
print(pcall(function()
  local t = {
    [nil] = 1,
    [1] = 2
  }
end))
print(pcall(function()
  local t = {
    [1] = 2,
    [nil] =
      1
  }
end))
print(pcall(function()
  local t = {
    [1] = 2,
    [
    nil] = 1 }
end))
print(pcall(function()
  local t = {[1] = 2,
    [0/0] = 1,
    x = 2
  }
end))
print(pcall(function()
  local k
  local t = {
    [k] = 1,
    y = 2,
    [k] = 3,
    z = 4
  }
end))
print(pcall(function()
  local t = {
    x = 1, [nil] = 1
    , y = 2
  }
end))
print(pcall(function()
  local t = {
    1,
    2 +
      {}
  }
end))
print(pcall(function()
  local t = {
    a = 1,
    b = nil .. "x"
  }
end))
print(pcall(function()
  local t = {
    1,
    nil + 1,
    3
  }
end))
print(pcall(function()
  local t = {
    x = 1,
    y = nil + 1}
end))
print(pcall(function()
  local t = {
    f(),
    x
  }
end))
print(pcall(function()
  local t = {
    [1] = 2,
    [nil] = 1
  }
end))
print(pcall(function()
  local t = {
    1, 2,
    3 + {},
  }
end))
print(pcall(function() local t = {[nil] = 1, print("never")} end))
print(pcall(function() local t = {[nil] = print("value first")} end))
print(pcall(function()
  local t = {
    [0/0] = (function()
      return 1
    end)(),
    print("never")
  }
end))
local t = {[1] = "a", x = "b", [2.0] = "c", [-0.0] = "d"}
print(t[1], t.x, t[2], t[0])
