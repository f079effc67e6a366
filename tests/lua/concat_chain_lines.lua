-- a chain of .. is one step in Lua, placed on the line of its last ..; parentheses end a chain
print(pcall(function()
  return "a" ..
    "b" ..
    {}
end))
print(pcall(function()
  return "a"
    .. {}
    .. "c"
end))
print(pcall(function()
  return {} ..
    "b" ..
    "c"
end))
print(pcall(function()
  return {}
    .. "b" .. "c"
end))
print(pcall(function()
  return {} .. ("b" ..
    "c")
end))
print(pcall(function()
  return ({} ..
    "b") .. "c"
end))
local mt = {__concat = function(a, b) error("cc", 2) end}
local o = setmetatable({}, mt)
print(pcall(function()
  return o ..
    "b" ..
    "c"
end))
print(pcall(function()
  return "a" ..
    o ..
    "c" ..
    "d"
end))
