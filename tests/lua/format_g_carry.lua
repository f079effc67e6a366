-- %#g keeps the point and the trailing zeros; when rounding carries a value past the
-- fixed-point form (999999.5 to six digits), the exponent form has no fraction digits
print(string.format("%#g|%#g|%#G|%#.3g|%#.2g", 999999.5, -999999.5, 999999.5, 999.96, 99.95))
print(string.format("[%#12g][%#-12g][%#012g][%#+g]", 999999.5, 999999.5, -999999.5, 999999.5))
print(string.format("%#.10g|%#.1g|%#.0g|%#g", 9999999999.5, 9.5, 99.5, 9999995.0))
-- no carry, or a carry that stays in the fixed-point form
print(string.format("%#g|%#.3g|%#g|%#g|%#.2g", 99999.95, 99.95, 0.00009999995, 9.5, 9.96))
-- without # the zeros go either way
print(string.format("%g|%.3g|%G", 999999.5, 999.96, 999999.5))
