-- An error raised in the scope of a <close> variable, or by its __close, ends the program where
-- it was raised, with the calls it was raised in, though the scope closes in between.
local log = setmetatable({}, {__close = function(_, e) print("closing log", e ~= nil) end})
local function risky(n)
  local guard <close> = log
  if n > 2 then error("too big: " .. n) end
  return n
end
print(pcall(risky, 3))
print(risky(1))
local function outer(n)
  local g <close> = log
  return risky(n) + 1
end
print(outer(2))
outer(5)
