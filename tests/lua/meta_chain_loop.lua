-- An __index or __newindex chain of tables is followed as far as it goes, and one that loops
-- is an error, not a stack overflow.
local a = {}
setmetatable(a, {__index = a})
print(pcall(function() return a.x end))
local b = {}
setmetatable(b, {__newindex = b})
print(pcall(function() b.x = 1 end))
local c, d = {}, {}
setmetatable(c, {__index = d}); setmetatable(d, {__index = c})
print(pcall(function() return c[1] end))
-- a long chain that ends is read through
local base = {found = "at the end"}
local top = base
for i = 1, 500 do top = setmetatable({}, {__index = top}) end
print(top.found, top.missing)
local sink = {}
local w = sink
for i = 1, 500 do w = setmetatable({}, {__newindex = w}) end
w.k = "written"
print(rawget(w, "k"), sink.k)
print(("x"):rep(3), io.stdout ~= nil)
print(a.x)
