-- An error raised by a __close ends the program at the error call inside it.
local function failing(name)
  return setmetatable({}, {__close = function() error(name .. " failed") end})
end
local function work()
  local a <close> = failing("A")
  print("working")
end
print(pcall(work))
work()
