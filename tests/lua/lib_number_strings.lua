-- math.floor and math.ceil keep only a value of integer type as it is: a numeric string goes
-- through a float first; %A writes inf and nan in capitals.
print(math.floor("9007199254740993"), math.ceil("9007199254740993"))
print(math.floor("0x7fffffffffffffff"), math.ceil("-9223372036854775807"))
print(math.floor("3"), math.ceil("3"), math.floor("-3.5"), math.ceil("2.5"))
print(math.floor(9007199254740993), math.ceil(-9223372036854775807))
print(math.floor(2^63), math.ceil(-2^63), math.floor("1e308"))
print(string.format("%A|%A|%A|%a|%a", 1/0, -1/0, 0/0, 1/0, -1/0))
print(string.format("[%10A][%-8A][%+A]", 1/0, -1/0, 1/0))
