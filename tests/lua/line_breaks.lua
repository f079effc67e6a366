-- Line breaks as Lua takes them: CR, CR LF and LF CR are one break each, in line numbers,
-- long strings and a backslash escape alike.
local s = "y\
z"
print(#s, s:byte(1, -1))
local l = [[a
b
cd

]]
print(#l, l:byte(1, -1))
local ok, m = pcall(error, "here")
print(m)
-- lines: 


-- last
print(pcall(function() local x = nil; return x.y end))
print(pcall(error, "there"))
