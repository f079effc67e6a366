-- The order in which a call and an assignment evaluate their parts, and the errors they give,
-- with the arguments counted from none to more than three.
local log = {}
local function note(tag, v)
  log[#log + 1] = tag
  return v
end
local function show()
  print(table.concat(log, " "))
  log = {}
end

local function id(...) return ... end
local function count(...) return select("#", ...) end
local function two(a, b) return b, a end
local function three(a, b, c) return c, b, a end
local function pair() return 1, 2 end

print(count(), count(nil), count(nil, nil), count(1, nil, nil), count(1, 2, 3, nil))
print(id(note("a", 1)), two(note("a", 1), note("b", 2)))
show()
print(three(note("a", 1), note("b", 2), note("c", 3)))
show()
print(count(note("a", 1), note("b", 2), note("c", 3), note("d", 4)))
show()
-- a call as the last argument gives all its values, elsewhere its first
print(count(pair()), count(pair(), pair()), count(1, pair()), count(1, 2, pair()))
print(two(pair()), three(1, pair()))
-- extra values and missing ones
print(two(1, 2, 3), three(1))
-- the callee is evaluated before its arguments; calling nil fails after them
local f = nil
print(pcall(function() return f(note("x", 1)) end))
show()
print(pcall(function() return (note("g", nil))(note("y", 1), note("z", 2)) end))
show()
-- `...` before the last argument gives its first value, or nil
local function spread_first(...)
  return count(..., 1), three(..., 1), count((...))
end
print(spread_first())
print(spread_first(7))
print(spread_first(7, 8, 9))
-- a callee replaced while its arguments run: the value read first is called
local g = function(x) return "first " .. x end
print(g((function() g = nil; return 1 end)()))
-- values that can't be called fail after their arguments ran
for _, v in ipairs({false, 1, "s", {}}) do
  print(pcall(function() local h = v; return h(note("a", 1)) end))
  show()
end
-- a method call counts self
local obj = {n = 5}
function obj:get(k) return self.n + (k or 0) end
print(obj:get(), obj:get(2), obj.get(obj, 3))
-- methods with none to three arguments, spreading ones, and through __index
function obj:all(...) return select("#", ...), self.n, ... end
function obj:two(a, b) return self.n, a, b end
print(obj:all())
print(obj:all(note("a", 1)))
print(obj:two(note("a", 1), note("b", 2)))
print(obj:all(note("a", 1), note("b", 2), note("c", 3)))
show()
print(obj:all(pair()), obj:two(pair()))
print(obj:two(..., 9))
local Base = {n = 1}
Base.__index = Base
function Base:who(x) return "base", self.n, x end
local derived = setmetatable({n = 2}, Base)
print(derived:who(note("x", 7)), Base:who())
show()
-- a function stored with . and called with : gets the object as its first argument
obj.plain = function(self, x) return self.n, x end
print(obj:plain(4))
-- the object is indexed before the arguments run; a field that can't be called fails after
print(pcall(function() local none_obj = nil; return none_obj:m(note("a", 1)) end))
show()
obj.bad = 5
print(pcall(function() return obj:bad(note("a", 1)) end))
show()

local function none() return nil end
local function paren(...) return (...) end
print(count(paren()), count(paren(1, 2, 3)))

-- assignments: table, key, then value; the value before the error of a nil table
local t = {}
t[note("k", 1)] = note("v", "one")
show()
t.name = note("v", "field")
print(t[1], t.name)
local missing = nil
print(pcall(function() missing[note("k", 1)] = note("v", 2) end))
show()
print(pcall(function() t[nil] = note("v", 1) end))
show()
t[2] = pair()
t[3] = id()
print(t[2], t[3], #t)
local function extra(...)
  local u = {}
  u.a = ...
  return u.a
end
print(extra(), extra(4, 5))
t[4] = none()
print(t[4])
print(pcall(function() t[0/0] = note("v", 1) end))
show()
print(pcall(function() ("s").x = note("v", 1) end))
show()
-- __newindex sees the assignment
local seen = setmetatable({}, {__newindex = function(tbl, k, v) rawset(tbl, k, v * 10) end})
seen[1] = 4
seen.x = 5
print(seen[1], seen.x)
-- a return of one value that is not a call, and of a nil
local function one(x) return x end
print(one(7), count(none()), count(one(nil)), count((pair())))
-- deep recursion through the call path keeps its values
local function sum(n) if n == 0 then return 0 end return n + sum(n - 1) end
print(sum(100))
-- a call whose first value is taken (an operand, a local's value, an argument before the
-- last): from none to four arguments, a spreading last one, and values that can't be called
local function add3(a, b, c) return (a or 0) + (b or 0) + (c or 0), "dropped" end
local v0 = pair() + 1
local v1 = add3(note("a", 1)) * 2
local v2 = add3(note("a", 1), note("b", 2)) - 1
local v3 = add3(note("a", 1), note("b", 2), note("c", 3)) .. ""
local v4 = add3(note("a", 1), note("b", 2), note("c", 3), note("d", 4)) // 1
print(v0, v1, v2, v3, v4)
show()
local s1 = add3(pair()) + add3(1, pair()) + add3(pair(), 10)
local function first_of(...) local r = add3(...) return r, (id(...)) end
print(s1, first_of(), first_of(4, 5, 6, 7))
local h = add3
local hv = h((function() h = nil; return 5 end)()) + 0
print(hv, h)
for _, bad in ipairs({false, 2, "s", {}}) do
  print(pcall(function() local c = bad; local r = c(note("a", 1), note("b", 2)) + 1; return r end))
  show()
end
print(pcall(function() return 1 + (nil)(note("a", 1)) end))
show()
-- a callee replaced while its fixed arguments run (none spreads): the value read first is called
local replaced = {
  function() local r = function(a) return a end
    return r((function() r = nil; return 1 end)() + 0) + 0 end,
  function() local r = function(a, b) return a + b end
    return r((function() r = nil; return 1 end)(), 2) + 0 end,
  function() local r = function(a, b, c) return a + b + c end
    return r(1, 2, (function() r = nil; return 3 end)() + 0) + 0 end,
}
for i, case in ipairs(replaced) do print(i, pcall(case)) end
-- values that can't be called, called by pcall itself (no call node to name them)
local Point = setmetatable({}, {__name = "Point"})
print(pcall(nil))
print(pcall(pcall, 1))
print(pcall(Point))
