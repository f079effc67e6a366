-- A sign only leads a numeral (or its exponent): anything else is no number, and arithmetic on
-- such a string fails as Lua words it. Only ASCII letters are digits of a base.
print(tonumber("1+1"), tonumber("7-"), tonumber("+-1"), tonumber("1-e2"))
print(tonumber("1e+2"), tonumber("1E-2"), tonumber("-0x10"), tonumber(" 12 "), tonumber("+5"))
print(tonumber("\u{212A}", 36), tonumber("1\u{212A}", 36), tonumber("Z", 36), tonumber("zz", 36))
print(tonumber("\u{FF21}", 16), tonumber("ff", 16), tonumber("FF", 16))
print(pcall(function() return "2-1" * 1 end))
print(pcall(function() return "1e+" + 1 end))
print(pcall(function() return 1 - "3+" end))
print("10" + 1, "0x10" * 2, " 2.5 " * 2)
