-- Many calls through pcall of a function whose fast version calls another Lua function: each
-- must leave the call count as it found it, so that a deep recursion afterwards still fits.
local function inc(n) return n + 1 end
local function use(n) return inc(n) + 0 end
local function down(n) if n == 0 then return 0 end return n + down(n - 1) end
local fails = 0
for i = 1, 12000 do if not pcall(use, i) then fails = fails + 1 end end
for i = 1, 150 do down(100) end
print(fails, pcall(down, 9000))
