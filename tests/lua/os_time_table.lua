-- os.time of a date table: required and defaulted fields, their checks and bounds, the
-- fields given back put right, and a table read and written through its metatable.
print(pcall(os.time, {}))
print(pcall(os.time, {year=2020}))
print(pcall(os.time, {year=2020, month=1}))
print(pcall(os.time, {year=2020, month=1, day=1.5}))
print(pcall(os.time, {year=2020, month="x", day=1}))
print(pcall(os.time, {year=2020, month=1, day=1, hour=true}))
print(os.time{year=2020, month="3", day=1} == os.time{year=2020, month=3.0, day=1})
print(pcall(os.time, 5))
print(pcall(os.time, {year=2^40, month=1, day=1}))
print(pcall(os.time, {year=2020, month=1, day=1, hour=2^31}))
print(pcall(os.time, {year=-2^31+1899, month=1, day=1}))
print(pcall(os.time, {year=2^31+1900, month=1, day=1}))
local t = {year=2020, month=14, day=35, hour=25, min=61, sec=-1}
print(os.time(t) - os.time{year=2021, month=3, day=8, hour=2, min=0, sec=59})
for _, k in ipairs{"year","month","day","hour","min","sec","yday","wday","isdst"} do io.write(k, "=", tostring(t[k]), " ") end print()
print(os.time{year=2000, month=1, day=1, hour=0} - os.time{year=1999, month=12, day=31, hour=0})
print(os.time{year=2001, month=3, day=1} - os.time{year=2001, month=2, day=28})
print(os.time{year=2000, month=1, day=1, hour=12} - os.time{year=2000, month=1, day=1})
print(math.type(os.time()), math.type(os.time(nil)), os.time() == os.time(nil) or os.time() - os.time(nil) <= 1)
local seen = {}
local p = setmetatable({}, {__index=function(t, k) seen[#seen + 1] = k return ({year=2001, month=2, day=3})[k] end,
                           __newindex=function(t, k, v) seen[#seen + 1] = "set " .. k end})
print(os.time(p) == os.time{year=2001, month=2, day=3}, table.concat(seen, ","))
print(os.time{year=2^31+1899, month=1, day=1} - os.time{year=2^31+1899-400, month=1, day=1})
local ok, err = pcall(function() return os.time{year=2020} end)
print(ok, err)
-- fields far out of range, years far away (where a float would round) and the limits of
-- a C int year
print(pcall(os.time, {year=2020, month=2^31, day=1, hour=0}))
local t = {year=1000000000, month=1, day=1, hour=0, sec=1}
print(pcall(os.time, t), t.sec)
print(pcall(os.time, {year=2^31+1899, month=13, day=1, hour=0}))
print(pcall(os.time, {year=-1000000000, month=1, day=1, hour=0, sec=1}))
print(pcall(os.time, {year=2020, month=-2^31 + 1, day=1, hour=0}))
print(pcall(os.time, {year=2020, month=1, day=2^31 - 1, hour=0}))
print(pcall(os.time, {year=2020, month=1, day=1, hour=2^31 - 1, min=2^31 - 1, sec=2^31 - 1}))
print(pcall(os.time, {year=-2^31 + 1900, month=1, day=1, hour=0}))
print(pcall(os.time, {year=-2^31 + 1900, month=0, day=1, hour=0}))
print(pcall(os.time, {year=2^31 + 1899, month=12, day=31, hour=23, min=59, sec=59}))
print(pcall(os.time, {year=2^31 + 1899, month=12, day=31, hour=23, min=59, sec=60}))
print(os.time{year=1969, month=12, day=31, hour=23, min=59, sec=58})
print(pcall(os.time, {year=1969, month=12, day=31, hour=23, min=59, sec=59}))
local t = {year=123456789, month=7, day=4, hour=5, min=6, sec=7}
print(os.time(t), t.year, t.month, t.day, t.hour, t.min, t.sec, t.yday, t.wday)
local u = {year=-123456789, month=7, day=4, hour=5, min=6, sec=7}
print(os.time(u), u.year, u.month, u.day, u.hour, u.min, u.sec, u.yday, u.wday)
