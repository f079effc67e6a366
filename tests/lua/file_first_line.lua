# a first line starting with # is skipped, as "#!" is, and the lines keep their numbers
print("ran")
print(pcall(error, "x"))
print(pcall(function() error("line four") end))
