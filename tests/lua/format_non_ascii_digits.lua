-- Only ASCII digits are digits to string.format: a control character before '²' or '٣' is
-- written short by %q, and a non-ASCII conversion is reported as its first byte (shown here
-- by its bytes: the message is no valid UTF-8).
print(string.format("%q", "\1\u{B2}"))
print(string.format("%q", "\0\u{663}"), string.format("%q", "\0" .. "7"))
for _, spec in ipairs({"%\u{663}d", "%5\u{663}d", "%.\u{663}f"}) do
  local ok, m = pcall(string.format, spec, 5)
  print(ok, #m, m:sub(1, 20), m:byte(#m - 13, #m - 11), m:sub(#m - 10))
end
print(string.format("%5.2f|%-4d|", 3.14159, 7))
