-- A traversal by hand with next may clear the fields it has passed: next goes on from a key
-- just set to nil, in the hash part and in the list part alike.
local function count_by_next(t, clear)
  local n, k = 0, next(t)
  while k ~= nil do
    n = n + 1
    if clear then t[k] = nil end
    k = next(t, k)
  end
  return n
end

local t = {a = 1, b = 2, c = 3, d = 4, e = 5}
print("hash part", count_by_next(t, true), next(t))

local list = {10, 20, 30, 40}
print("list part", count_by_next(list, true), #list, next(list))

local mixed = {1, 2, 3, x = "x", y = "y"}
print("mixed", count_by_next(mixed, true), #mixed, next(mixed))

-- the last item of the list part cleared: next from it goes on to the hash part
local u = {1, 2, 3, x = 1}
u[3] = nil
print(pcall(next, u, 3))
u[2] = nil
u[1] = nil
print(pcall(next, u, 1))

-- a single field cleared and asked for again
local v = {x = 1, y = 2, z = 3}
local first = next(v)
v[first] = nil
local after = next(v, first)
print(after ~= nil, after ~= first, v[after] ~= nil)

-- keys never in the table are still refused
print(pcall(next, {}, 5))
print(pcall(next, {1, 2, 3}, 10))
print(pcall(next, {x = 1}, "y"))

-- a cleared key set again is an ordinary key; so are new keys after many cleared ones
local w = {}
for i = 1, 100 do w["k" .. i] = i end
for i = 1, 90 do w["k" .. i] = nil end
w.k5 = 5
for i = 101, 300 do w["k" .. i] = i end
local n, sum = 0, 0
for k, x in pairs(w) do n = n + 1; sum = sum + x end
print("after churn", n, sum, w.k5, w.k6, w.k95, w.k300)
print("counted by next", count_by_next(w, false))

-- many keys come and go: what is left is what was set last
local q = {}
for i = 1, 2000 do
  q["a" .. i] = i
  if i > 3 then q["a" .. (i - 3)] = nil end
end
local keys = {}
for k in pairs(q) do keys[#keys + 1] = k end
table.sort(keys)
print(#keys, table.concat(keys, " "))

-- integer keys past the list part behave the same
local h = {}
h[10], h[20], h[30] = 1, 2, 3
print("ints", count_by_next(h, true), next(h))
h[20] = 5
print(next(h))

-- a constructor whose keyed part sets and clears the same key
local c = {[1] = "a", [2] = "b", [2] = nil, [3] = "c"}
print(#c == 1 or #c == 3, c[1], c[2], c[3])
local d = {x = 1, x = nil, "p", "q"}
print(#d, d.x, d[1], d[2], count_by_next(d, false))

-- what next keeps of the order between calls follows the table's changes
local function keys_by_next(t)
  local seen, k = {}, next(t)
  while k ~= nil do
    seen[#seen + 1] = tostring(k)
    k = next(t, k)
  end
  table.sort(seen)
  return table.concat(seen, " ")
end
local m = {}
m[2], m[3], m.x, m.y = "b", "c", "x", "y"
print(keys_by_next(m))
m[1] = "a"  -- 2 and 3 move to the list part
print(keys_by_next(m), #m, (pcall(next, m, "x")))
m.z = "z"
m.x = nil
print(keys_by_next(m))
m.x = "again"
print(keys_by_next(m), m.x)

-- a long traversal by next, clearing every other key as it goes
local big = {}
for i = 1, 5000 do big["key" .. i] = i end
local n2, kept, k2 = 0, 0, next(big)
while k2 ~= nil do
  n2 = n2 + 1
  if big[k2] % 2 == 0 then big[k2] = nil end
  k2 = next(big, k2)
end
for _ in pairs(big) do kept = kept + 1 end
print("long traversal", n2, kept)
