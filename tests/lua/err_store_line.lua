-- A failed store whose value stands on a later line, in the program's last statement.
local t = {}
t.a.b =
  1
