-- A generic for's fourth value is closed when the loop ends: normally, by break, return,
-- goto or an error; nil and false are not closed, any other value needs a __close.
local function closer(name)
  return setmetatable({}, {__close = function(_, err) print("closed", name, err) end})
end
local function iter(n)
  local i = 0
  return function() i = i + 1; if i <= n then return i end end, nil, nil, closer("it" .. n)
end
for i in iter(2) do print(i) end
for i in iter(5) do if i == 2 then break end print(i) end
local function f() for i in iter(3) do if i == 2 then return "ret" end end end
print(f())
print(pcall(function() for i in iter(3) do error("boom") end end))
for i in iter(1), nil, nil, nil do print("x", i) end
do
  for i in iter(4) do if i == 2 then goto out end end
  ::out::
  print("after goto")
end
for i, v in next, {10}, nil, false do print("false closes nothing", i, v) end
for i in iter(2) do
  for j in iter(1) do print(i, j) end
end
print(pcall(function() for i in next, {}, nil, 42 do end end))
