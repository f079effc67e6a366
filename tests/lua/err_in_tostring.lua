-- An error inside the __tostring of an uncaught error object is the one the program ends
-- with; a __tostring that gives no string leaves the object's type as the words.
local ok, e = pcall(error, setmetatable({}, {__tostring = function() error("never called") end}))
print(ok, type(e))
ok, e = pcall(error, setmetatable({}, {__tostring = function() return 42 end}))
print(ok, type(e))
error(setmetatable({}, {__tostring = function() error("inside tostring") end}))
