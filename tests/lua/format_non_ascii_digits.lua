-- Only ASCII digits are digits to string.format: a control character before '²' or '٣' is
-- written short by %q, and a non-ASCII conversion is reported as its first byte.
print(string.format("%q", "\1\u{B2}"))
print(string.format("%q", "\0\u{663}"), string.format("%q", "\0" .. "7"))
print(pcall(string.format, "%\u{663}d", 5))
print(pcall(string.format, "%5\u{663}d", 5))
print(pcall(string.format, "%.\u{663}f", 5))
print(string.format("%5.2f|%-4d|", 3.14159, 7))
