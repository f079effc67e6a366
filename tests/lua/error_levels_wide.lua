-- error's level is a C int in Lua: the low 32 bits of the integer given, signed
print(pcall(error, "x", math.mininteger))
print(pcall(pcall, error, "x", math.mininteger + 1))
local m = -9223372036854775807 - 1
print(pcall(error, "x", m))
print(pcall(error, "x", math.mininteger + 1))
print(pcall(error, "x", math.maxinteger))
print(pcall(error, "x", 0x100000001))
print(pcall(error, "x", 0x100000000))
print(pcall(function() error("y", 0x100000001) end))
