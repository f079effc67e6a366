-- form feed and vertical tab are white space between tokens, as blanks are
print(1)print(2) print(3)
localx=4 print(x)
