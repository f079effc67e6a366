print(xpcall(function() return 1 end))
