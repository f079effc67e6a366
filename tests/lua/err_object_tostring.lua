-- An uncaught error object ends the program with what its __tostring gives; one that pcall
-- catches never has __tostring called.
local calls = 0
local E = {__tostring = function(e) calls = calls + 1; return "E: " .. e.what end}
local function throw(what) error(setmetatable({what = what}, E)) end
for i = 1, 3 do
  local ok, e = pcall(throw, "caught " .. i)
  print(ok, e.what, calls)
end
print(pcall(function() local ok, e = pcall(throw, "inner"); print(ok, e.what, calls); throw("outer") end))
print(calls)
print(tostring(setmetatable({what = "shown"}, E)), calls)
local ok, e = pcall(error, setmetatable({}, {__tostring = function() return 42 end}))
print(ok, type(e))
throw("last")
