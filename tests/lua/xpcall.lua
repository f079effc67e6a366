-- xpcall: pcall with a message handler
print(xpcall(function() return 1, 2 end, print))
print(xpcall(function(a, b) return a + b end, print, 3, 4))
print(xpcall(function() error("boom") end, function(m) return "handled: " .. m end))
print(xpcall(function() error({code = 7}) end, function(e) return e.code end))
print(xpcall(function() error("x") end, function(m) error("in handler") end))
print(xpcall(function() local x = nil; return x.y end, function(m) return m end))
print(pcall(xpcall))
print(pcall(xpcall, print))
print(xpcall(error, function(m) return "h:" .. tostring(m) end, "direct", 2))
print(xpcall(function() error("lvl", 2) end, function(m) return m end))
print(select("#", xpcall(function() error() end, function(m) return m end)))
print(xpcall(function() error() end, function(m) return m end))
print(xpcall(function() error("a") end, function(m) return 1, 2, 3 end))
local n = 0
print(xpcall(function() error("x") end, function(m) n = n + 1; if n == 1 then error("again") end return "got " .. tostring(m) end))
n = 0
print(xpcall(function() error("x") end, function(m) n = n + 1; if n < 5 then error({}) end return n end))
n = 0
print(xpcall(function() error("x") end, function(m) n = n + 1; error(m) end), n)
print(xpcall(function() error("x") end, function(m) return nil end))
print(xpcall(function() error("x") end, function(m) end))
print(xpcall(error, function(m) return "h:" .. tostring(m) end, "direct", 2))
print(xpcall(function() error("lvl", 2) end, function(m) return m end))
print(select("#", xpcall(function() error() end, function(m) return m end)))
print(xpcall(function() error("a") end, function(m) return 1, 2, 3 end))
print(pcall(xpcall, function() error("a") end, 5))
print(xpcall(xpcall, print))
print(xpcall(pcall, print, error, "p"))
local t = setmetatable({}, {__call = function(self, m) return "callable " .. m end})
print(pcall(xpcall, error, t, "e"))
-- a handler that fails once is given its own error; the error objects it gets
n = 0
print(xpcall(function() error(setmetatable({}, {__tostring = function() return "obj" end})) end,
  function(e) return type(e) end))
-- nested in pcall and in itself, and in tail position
local function tail() return xpcall(function() error("t", 2) end, function(m) return "[" .. m .. "]" end) end
print(tail())
print(pcall(xpcall, function() error("inner") end, function(m) return "h " .. m end))
print(xpcall(xpcall, function(m) return "outer " .. m end, function() error("deep") end,
  function(m) error("handler " .. m) end))
print(xpcall(function(...) return select("#", ...) end, print, nil, nil))
-- at the end of the C stack the handler is still called
local function f() return pcall(xpcall, f, print) end
print(f())
