-- "invalid key to 'next'" is raised inside next itself: Lua gives it no position
print(pcall(function() return next({}, 1) end))
print(pcall(function() return next({a = 1}, "zz") end))
print(pcall(function() for k in next, {}, 1 do end end))
print(pcall(next, {}, 2.5))
