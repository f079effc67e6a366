-- Error messages holding a byte that is no UTF-8 (in a string constant, a field name, a
-- __name or an error value) keep the byte as it was: shown here by the message's last bytes.
local function last_bytes(s)
  local t = {}
  for i = math.max(1, #s - 5), #s do t[#t + 1] = s:byte(i) end
  return table.concat(t, " ")
end
local t = {}
local ok, m = pcall(function() return "\xff" | 1 end)
print(ok, last_bytes(m))
ok, m = pcall(function() return t["\xff"].x end)
print(ok, last_bytes(m))
ok, m = pcall(function() t["\xfe"]() end)
print(ok, last_bytes(m))
ok, m = pcall(function() return t["\xfd"] + 1 end)
print(ok, last_bytes(m))
ok, m = pcall(function() return 1 < setmetatable({}, {__name = "N\xff"}) end)
print(ok, last_bytes(m))
ok, m = pcall(error, "bad\xff")
print(ok, last_bytes(m))
ok, m = pcall(function() error("at\xfe") end)
print(ok, last_bytes(m))
