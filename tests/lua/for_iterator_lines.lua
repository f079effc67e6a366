-- A generic for whose iterator call fails is reported where its expression list starts.
print(pcall(function()
  for k in
    nil do end
end))
print(pcall(function()
  for k in nil,
    1 do end
end))
print(pcall(function()
  for k
  in
  next, 5
  do end
end))
print(pcall(function()
  for k, v in
    "abc"
  do end
end))
print(pcall(function()
  local t = setmetatable({}, {__call = function() error("from the iterator") end})
  for k in
    t do end
end))
print(pcall(function() for k in pairs(nil) do end end))
