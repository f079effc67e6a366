-- pairs(t) calls t's __pairs with t and loops over the three values it returns
local t = setmetatable({a = 1}, {__pairs = function(t)
  local i = 0
  return function(_, k)
    i = i + 1
    if i <= 3 then return i, "v" .. i end
  end, t, nil
end})
for k, v in pairs(t) do print(k, v) end
-- a __pairs returning a list's next and the list
local u = setmetatable({}, {__pairs = function(t) return next, {"x", "y"}, nil end})
for k, v in pairs(u) do print(k, v) end
-- fewer than three results: the missing ones are nil
local w = setmetatable({}, {__pairs = function(t) return function(s, k) if not k then return 1, s end end end})
for k, v in pairs(w) do print(k, v) end
-- without __pairs, pairs is next over the table itself, metatable or not
local plain = setmetatable({10}, {__index = {20, 30}})
for k, v in pairs(plain) do print(k, v) end
-- a __pairs that fails is a call error at the loop
local bad = setmetatable({}, {__pairs = function(t) error("no pairs here") end})
print(pcall(function() for k in pairs(bad) do end end))
print(pcall(pairs, setmetatable({}, {__pairs = 42})))
