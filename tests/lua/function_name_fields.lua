-- function t.a.b() where t.a can't be indexed or stored into: the error names the field
-- the value came from, as Lua's does
t = {a = {}, n = 5, s = "str", f = print, b = false}
print(pcall(function() function t.x.y() end end))
print(pcall(function() function t.a.x.y() end end))
print(pcall(function() function t.n.y() end end))
print(pcall(function() function t.f.y() end end))
print(pcall(function() function t.b:m() end end))
print(pcall(function() function t.x:m() end end))
print(pcall(function() function t.s.y() end end))
print(pcall(function() function t.s.len.z() end end))
print(pcall(function() function nope.y() end end))
function t.a.ok() return "ok" end
function t.a:m() return self == t.a end
print(t.a.ok(), t.a:m())
local l = {}
print(pcall(function() function l.q.r() end end))
print(pcall(function() function io.stdout.x() end end))
print(pcall(function() function io.stdout.write.x() end end))
