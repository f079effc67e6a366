-- rawset's errors of the key are the table's, which Lua reports without a position; those of
-- its arguments carry the caller's.
print(pcall(rawset, {}, nil, 1))
print(pcall(rawset, {}, 0/0, 1))
print(pcall(function() rawset({}, nil, 1) end))
print(pcall(function() rawset({}, 0/0, 1) end))
print(pcall(function() rawset({}, 1) end))
print(pcall(function() rawset(1, 1, 1) end))
local t = rawset({}, "k", "v")
print(t.k, rawget(t, "k"))
