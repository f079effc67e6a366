-- string.format's %p: the address tostring shows of a table or function, "(null)" for a value
-- that is no object, the '-' flag and a width but no precision or other flag
local t, f = {}, function() end
print(string.format("%p", t) == tostring(t):sub(8), string.format("%p", f) == tostring(f):sub(11))
print(string.format("%p", print) == tostring(print):sub(11))
print(string.format("[%p][%10p][%-10p]", nil, true, 42))
print(#string.format("%30p", t), string.format("%-30p|", t):find("|"))
print(string.format("%p", "abc"):sub(1, 2), string.format("%p", io.stdout):sub(1, 2))
print(pcall(string.format, "%.3p", t))
print(pcall(string.format, "%#p", t))
print(pcall(string.format, "%0p", t))
print(pcall(string.format, "%p"))
print(pcall(string.format, "%5.p", 1))
