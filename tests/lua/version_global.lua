-- _VERSION is the string the standard library sets, a global like any other
print(_VERSION, type(_VERSION), _VERSION:sub(1, 3), #_VERSION)
local function f() return _VERSION end
print(f())
_VERSION = 3
print(_VERSION, f())
