-- print writes each piece as it makes it: a __tostring that fails leaves the earlier ones written
local e = setmetatable({}, {__tostring = function() error("boom") end})
print(pcall(print, "a", "b", e))
print(pcall(print, e))
print(pcall(print, "x", setmetatable({}, {__tostring = function() return "ok" end}), 3))
