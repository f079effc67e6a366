-- The common cases of table.insert, tostring and .. give what the general ones give

-- table.insert(t, v): keys past the end move into the sequence, nil appends nothing
local t = {}
t[2] = "b"; t[3] = "c"
table.insert(t, "a")
print(#t, t[1], t[2], t[3])
local h = {x = 1}
table.insert(h, 10); table.insert(h, 20)
print(#h, h[1], h[2], h.x)
local n = {1, 2}
table.insert(n, nil)
print(#n, select("#", table.insert(n, 3)), #n, n[3])
local logged = {}
local proxy = setmetatable({}, {__newindex = function(t, k, v) logged[#logged + 1] = k; rawset(t, k, v) end})
table.insert(proxy, "p"); table.insert(proxy, "q")
print(#proxy, logged[1], logged[2])
local named = setmetatable({}, {__index = function() return nil end})
table.insert(named, 7)
print(#named, named[1])
print(pcall(table.insert, 5, 1))
print(pcall(table.insert, {}, 1, 2, 3))

-- tostring of strings and numbers, and of the values that have their own wording
print(tostring(12), tostring(-0), tostring(1.5), tostring(-0.0), tostring(1e100))
print(tostring(math.maxinteger), tostring(math.mininteger), tostring(2^63))
print(tostring(1/0), tostring(-1/0), tostring("x"), tostring(""), tostring("\xff") == "\xff")
print(tostring(nil), tostring(true), tostring(false))
print(tostring(setmetatable({}, {__tostring = function() return "mine" end})))
print(pcall(tostring))

-- .. of pieces of characters: only an end and a start that both hold lone bytes make one
local euro = "\u{20AC}"
local a, b, c = euro:sub(1, 1), euro:sub(2, 2), euro:sub(3, 3)
print(a .. b .. c == euro, (a .. b) .. c == euro, a .. (b .. c) == euro, #(a .. b .. c))
print(a .. "x" == "\xE2x", "x" .. b == "x\x82", #(a .. "x" .. b))
print(("é"):sub(1, 1) .. ("é"):sub(2, 2) == "é", ("é"):sub(2, 2) .. ("é"):sub(1, 1) == "\xA9\xC3")
print((a .. b .. c):byte(1, -1))
print(1 .. "" .. 2.5 .. euro == "12.5€", #(euro .. euro))

-- table.concat: strings only, numbers among them, a nil among them, pieces of characters
print(table.concat({"a", "b", "c"}), table.concat({"a", "b"}, ", "), table.concat({}, "x") == "")
print(table.concat({1, "b", 2.5}, "-"), table.concat({"a", "b"}, 3), table.concat({"a", "b"}, nil))
print(pcall(table.concat, {"a", nil, "c"}))
local holes = {"a", "b", "c"}
holes[2] = nil
print(pcall(table.concat, holes))
print(pcall(table.concat, {"a", {}}))
print(table.concat({a, b, c}) == euro, table.concat({a, b}, c) == a .. c .. b)
print(table.concat({"x", "y", "z"}, "", 2), table.concat({"x", "y", "z"}, "+", 1, 2))
local shadow = setmetatable({"p"}, {__index = function(t, k) return "q" .. k end})
print(table.concat(shadow, ",", 1, 3))
