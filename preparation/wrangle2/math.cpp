// The "MATH" rows of the catalogue, each followed by its functions.
#include "preparation/wrangle2/wrangle2.hpp"

#include <climits>
#include <cmath>

namespace nvx::wrangle2 {

namespace {

nb::object result(PyObject* r) {
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// ABS: Python's abs() row-wise; NumPy's absolute column-wise.
nb::object abs_row(const Args& a) {
    PyObject* n = a.raw(0);
    if (PyFloat_CheckExact(n)) {
        double v = PyFloat_AS_DOUBLE(n);
        if (!std::signbit(v)) return nb::borrow(n);
        return result(PyFloat_FromDouble(std::fabs(v)));
    }
    if (PyLong_CheckExact(n)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(n, &overflow);
        if (!overflow && v >= 0) return nb::borrow(n);
        if (!overflow && v != LLONG_MIN) return result(PyLong_FromLongLong(-v));
    }
    // bool, big integers, NumPy and pandas scalars, and what abs() refuses.
    return result(PyNumber_Absolute(n));
}

// The negation of an int64 as NumPy computes it (wrapping at the most negative
// value), reporting that value's overflow.
inline int64_t negate(int64_t v, Report& r) {
    if (v == INT64_MIN) r.overflow = true;
    return static_cast<int64_t>(0 - static_cast<uint64_t>(v));
}

nb::object abs_twin(const Args& a) {
    nb::handle col = a[2];
    UnaryLoops loops{
        [](double v) { return std::fabs(v); },
        [](int64_t v, Report& r) { return v < 0 ? negate(v, r) : v; },
        [](bool v) { return v; },
    };
    if (std::optional<nb::object> r = unary(col, loops, {"ABS"})) return *r;
    return array_module(col).attr("absolute")(col);
}

const Entry number{"!Number", W::int_dec, "The number."};

}  // namespace

void add_math(Catalogue& c) {
    c.category("MATH");

    c.row("ABS", "Returns the absolute value of a number, the number without its sign.", sheet("ABS"),
          {{"!Number", W::int_dec, "The real number of which you want the absolute value."}}, W::int_dec)
        .rowwise(&abs_row, {req("n")}, {{"n", T::int_dec}, {"return", T::int_dec}})
        .twin(&abs_twin, {req("engine"), req("row_count"), req("col")});

    c.row("ACOS",
          "Returns the arccosine (inverse cosine) of a number, in radians, in the range 0 (zero) to pi.", sheet("ACOS"),
          {{"!Number", W::int_dec, "The cosine of the angle you want; must be from -1 to 1."}}, W::decimal);
    c.row("ASIN", "Returns the arcsine (inverse sine) of a number, in radians, in the range -pi/2 to pi/2.",
          sheet("ASIN"), {{"!Number", W::int_dec, "The sine of the angle you want; must be from -1 to 1."}},
          W::decimal);
    c.row("ATAN", "Returns the arctangent (inverse tangent) of a number, in radians, in the range -pi/2 to pi/2.",
          sheet("ATAN"), {{"!Number", W::int_dec, "The tangent of the angle you want."}}, W::decimal);
    c.row("COS", "Returns the cosine of an angle given in radians.", sheet("COS"),
          {{"!Number", W::int_dec, "The angle in radians for which you want the cosine."}}, W::decimal);
    c.row("COT", "Returns the cotangent of an angle given in radians.", sheet("COT"),
          {{"!Number", W::int_dec, "The angle in radians for which you want the cotangent."}}, W::decimal);
    c.row("ACOT", "Returns the principal value of the arccotangent (inverse cotangent) of a number.", sheet("ACOT"),
          {{"!Number", W::int_dec, "The cotangent of the angle you want. This must be a real number."}}, W::decimal);
    c.row("DEGREES", "Converts an angle in radians to degrees.", sheet("DEGREES"),
          {{"!Angle", W::int_dec, "The angle in radians that you want to convert."}}, W::decimal);
    c.row("FACT", "Returns the factorial of a number, 1*2*3*...* number.", sheet("FACT"),
          {{"!Number", W::integer,
            "The nonnegative number of which you want the factorial. If number is not an integer, it is truncated."}},
          W::integer);
    c.row("INT", "Spreadsheet rule: rounds a number down to the nearest integer.", sheet("INT"),
          {{"!Number", W::int_dec, "The real number you want to round down to an integer."}}, W::integer);
    c.row("INT2", "Host-language rule: the integer part of a number, or of a text that holds one.", sheet("INT"),
          {{"!Number", W::int_dec_text, "The number, or a text holding a number, to convert to an integer."}},
          W::integer);
    c.row("LOG", "Returns the logarithm of a number to the base you specify.", sheet("LOG"),
          {{"!Number", W::int_dec, "The positive real number for which you want the logarithm."},
           {"Base", W::int_dec, "The base of the logarithm. If base is omitted, it is assumed to be 10."}},
          W::int_dec);
    c.row("LOG2", "Returns the base-2 logarithm of a number.", array("log2"),
          {{"!Number", W::int_dec, "The positive real number for which you want the base-2 logarithm."}}, W::int_dec);
    c.row("LOG10", "Returns the base-10 logarithm of a number.", sheet("LOG10"),
          {{"!Number", W::int_dec, "The positive real number for which you want the base-10 logarithm."}},
          W::int_dec);
    c.row("MOD", "Returns the remainder after number is divided by divisor. The result has the same sign as divisor.",
          sheet("MOD"),
          {{"!Number", W::int_dec, "The number for which you want to find the remainder."},
           {"!Diviser", W::int_dec, "The number by which you want to divide number."}},
          W::int_dec);
    c.row("POWER", "Returns the result of a number raised to a power.", sheet("POWER"),
          {{"!Number", W::int_dec, "The base number."},
           {"!Power", W::int_dec, "The exponent to which the base number is raised."}},
          W::int_dec);
    c.row("RADIANS", "Converts degrees to radians.", sheet("RADIANS"),
          {{"!Angle", W::int_dec, "An angle in degrees that you want to convert."}}, W::int_dec);
    c.row("AROUND", "Evenly rounds a number to the given number of decimals.", array("around"),
          {{"!Number", W::int_dec, "The number to round."}}, W::int_dec);
    c.row("ROUND", "Rounds a number to a specified number of digits.", sheet("ROUND"),
          {{"!Number", W::int_dec, "The number that you want to round."},
           {"!Digits", W::integer, "The number of digits to which you want to round the number."}},
          W::int_dec);
    c.row("SINH", "Returns the hyperbolic sine of a number, element by element.", array("sinh"), {number}, W::decimal);
    c.row("COSH", "Returns the hyperbolic cosine of a number, element by element.", array("cosh"), {number},
          W::decimal);
    c.row("TANH", "Returns the hyperbolic tangent of a number, element by element.", array("tanh"), {number},
          W::decimal);
    c.row("ARCSINH", "Returns the inverse hyperbolic sine of a number, element by element.", array("arcsinh"),
          {number}, W::decimal);
    c.row("ARCCOSH", "Returns the inverse hyperbolic cosine of a number, element by element.", array("arccosh"),
          {number}, W::decimal);
    c.row("ARCTANH", "Returns the inverse hyperbolic tangent of a number, element by element.", array("arctanh"),
          {number}, W::decimal);

    c.row("SIN", "Returns the sine of the given angle (the angle in radians).", sheet("SIN"),
          {{"!Number", W::int_dec, "The angle in radians for which you want the sine."}}, W::decimal);
    c.row("SIGN", "Returns the sign of a number: 1 if the number is positive, 0 if it is zero, -1 if it is negative.",
          sheet("SIGN"), {{"!Number", W::int_dec, "Any real number."}}, W::integer);
    c.row("SQRT", "Returns a positive square root.", sheet("SQRT"),
          {{"!Number", W::int_dec, "The number for which you want the square root."}}, W::decimal);
    c.row("TAN", "Returns the tangent of the given angle (the angle in radians).", sheet("TAN"),
          {{"!Number", W::int_dec, "The angle in radians for which you want the tangent."}}, W::decimal);
    c.row("TRUNC", "Truncates a number to an integer by removing the fractional part of the number.", sheet("TRUNC"),
          {{"!Number", W::int_dec, "The number you want to truncate."},
           {"Digits", W::integer, "A number specifying the precision of the truncation. The default value for digits is 0"}},
          W::int_dec);
    c.row("PI", "Returns the number 3.14159265358979, the mathematical constant pi, accurate to 15 digits.",
          sheet("PI"), {}, W::decimal);
    c.row("SUMSQ", "Returns the sum of the squares of the arguments.", sheet("SUMSQ"),
          {{"*Number", W::int_dec, "The numbers whose squares you want to sum."}}, W::int_dec);
    c.row("PRODUCT", "Multiplies all the numbers given as arguments and returns the product.", sheet("PRODUCT"),
          {{"*Number", W::int_dec, "The numbers you want to multiply."}}, W::int_dec);
    c.row("QUOTIENT", "Returns the integer portion of a division, the remainder discarded.", sheet("QUOTIENT"),
          {{"!Numerator", W::int_dec, "The dividend."}, {"!Denominator", W::int_dec, "The divisor."}}, W::int_dec);
    c.row("SQRTPI", "Returns the square root of (number * pi).", sheet("SQRTPI"),
          {{"!Number", W::int_dec, "The number by which pi is multiplied."}}, W::int_dec);
    c.row("CEILING",
          "Spreadsheet rule: returns number rounded up, away from zero, to the nearest multiple of significance.",
          sheet("CEILING"),
          {{"!Number", W::int_dec, "The value you want to round."},
           {"!Significance", W::decimal, "The multiple to which you want to round. Only >= 0 to <= 1 is supported."}},
          W::decimal);
    c.row("CEILING2",
          "Host-language rule: returns number rounded up, away from zero, without a significance. Faster than CEILING.",
          no_link, {{"!Number", W::int_dec, "The value you want to round."}}, W::integer);
    c.row("FLOOR", "Spreadsheet rule: rounds number down, toward zero, to the nearest multiple of significance.",
          sheet("FLOOR"),
          {{"!Number", W::int_dec, "The numeric value you want to round."},
           {"!Significance", W::decimal, "The multiple to which you want to round. Only >= 0 to <= 1 is supported."}},
          W::decimal);
    c.row("FLOOR2", "Host-language rule: rounds number down, toward zero, without a significance. Faster than FLOOR.",
          sheet("FLOOR"), {{"!Number", W::int_dec, "The numeric value you want to round."}}, W::int_dec);
    c.row("EXP", "Returns e raised to the power of number. The constant e equals 2.71828182845904.", sheet("EXP"),
          {{"!Number", W::int_dec, "The exponent applied to the base e."}}, W::decimal);
    c.row("LN", "Returns the natural logarithm of a number, to the base e (2.71828182845904).", sheet("LN"),
          {{"!Number", W::int_dec, "The positive real number for which you want the natural logarithm."}},
          W::decimal);
    c.row("MULTINOMIAL", "Returns the ratio of the factorial of a sum of values to the product of their factorials.",
          sheet("MULTINOMIAL"),
          {{"*Number", W::int_dec, "1 to 255 values for which you want the multinomial."}}, W::int_dec);
    c.row("BASE", "Converts a number into a text in the given radix (base). The minimum length is not supported.",
          sheet("BASE"),
          {{"!Number", W::integer, "The number that you want to convert. Must be an integer >=  0 and < 2^53."},
           {"!Radix", W::integer, "The base radix. Only binary and hex (2 and 16) radix is supported"}},
          W::text);
    c.row("DECIMAL", "Converts a text representation of a number in a given base into a decimal number.",
          sheet("DECIMAL"),
          {{"!Text", W::text, "The text of the number to convert."},
           {"!Radix", W::integer, "The base radix of the number."}},
          W::integer);
    c.row("RAND",
          "Returns an evenly distributed random real number greater than or equal to 0 and less than 1.",
          sheet("RAND"), {}, W::decimal);
    c.row("RANDBETWEEN", "Returns a random integer number between the numbers you specify.", sheet("RANDBETWEEN"),
          {{"!Bottom", W::decimal, "The smallest integer that may be returned."},
           {"!Top", W::decimal, "The largest integer that may be returned."}},
          W::decimal);
    c.row("MEDIAN", "Returns the median of the given numbers, the number in the middle of the set.", sheet("MEDIAN"),
          {{"*Number", W::int_dec, "The numbers for which you want the median."}}, W::int_dec);
    c.row("ISEVEN", "Returns TRUE if number is even, or FALSE if number is odd.", sheet("ISEVEN"),
          {{"!Number", W::integer, "The value to test."}}, W::boolean);
    c.row("ISODD", "Returns TRUE if number is odd, or FALSE if number is even.", sheet("ISODD"),
          {{"!Number", W::integer, "The value to test."}}, W::boolean);

    c.row("VALUE", "Converts a text that represents a number to a number.", sheet("VALUE"),
          {{"!Text", W::text, "The text you want to convert."}}, W::decimal);
    c.row("FLOAT", "Host-language rule: converts a text that holds a decimal number to that number.", no_link,
          {{"!Text", W::text, "The text you want to convert."}}, W::decimal);
    c.row("ISNUMBER", "Returns TRUE if the value is a number, FALSE otherwise.", no_link,
          {{"!Number", W::any, "The value you want to test."}}, W::boolean);
    c.row("SUM", "Adds all the values given as arguments.", array("sum"),
          {{"*Number", W::int_dec, "The numbers you want to add."}}, W::int_dec);
    c.row("NANSUM", "Adds all the values given, treating a not-a-number value as zero.", array("nansum"),
          {{"*Number", W::int_dec, "The numbers you want to add."}}, W::int_dec);
    c.row("NANPROD", "Multiplies all the values given, treating a not-a-number value as one.", array("nanprod"),
          {{"*Number", W::int_dec, "The numbers you want to multiply."}}, W::int_dec);
    c.row("CBRT", "Returns the cube root of a number, element by element.", array("cbrt"), {number}, W::int_dec);
    c.row("SQUARE", "Returns the square of a number, element by element.", array("square"), {number}, W::int_dec);
    c.row("NEGATIVE", "Returns the number with its sign reversed, element by element.", array("negative"), {number},
          W::int_dec);
    c.row("N",
          "Returns a value converted to a number. Takes booleans, integers, decimals and date-times written "
          "yyyy-mm-dd hh:mm:ss.",
          sheet("N"), {{"!Value", W::any, "The value you want converted."}}, W::any);
    c.row("REPLACE_EMPTY_NUM",
          "Returns the number, or the replacement number where the number is empty. Not for texts.", no_link,
          {{"!Number", W::int_dec, "The number that may be empty."},
           {"!Replace With", W::int_dec, "The number to use where the number is empty."}},
          W::decimal);
    c.row("FIX", "Rounds a number towards zero to the nearest whole number, given as a decimal.", array("fix"),
          {number}, W::int_dec);

    const Entry first{"!Number1", W::int_dec, "The first number."};
    const Entry second{"!Number2", W::int_dec, "The second number."};
    const Entry first_int{"!Number1", W::integer, "The first number."};
    const Entry second_int{"!Number2", W::integer, "The second number."};
    c.row("SUBTRACT", "Subtracts the second number from the first, element by element. The operator - does the same.",
          array("subtract"), {first, second}, W::int_dec);
    c.row("MULTIPLY", "Multiplies the two numbers, element by element. The operator * does the same.",
          array("multiply"), {first, second}, W::int_dec);
    c.row("DIVIDE", "Divides the first number by the second, element by element. The operator / does the same.",
          array("divide"), {first, second}, W::int_dec);
    c.row("GCD", "Returns the greatest common divisor of the absolute values of two integers.", array("gcd"),
          {first_int, second_int}, W::integer);
    c.row("LCM", "Returns the lowest common multiple of the absolute values of two integers.", array("lcm"),
          {first_int, second_int}, W::integer);
    c.row("ADD", "Adds the two numbers, element by element. The operator + does the same.", array("add"),
          {first_int, second_int}, W::int_dec);
    c.row("REMAINDER",
          "Returns the remainder of the first number divided by the second, element by element; 0 for integers "
          "divided by zero. The operator % does the same.",
          array("remainder"), {first_int, second_int}, W::int_dec);
    c.row("HYPOT", "Returns the hypotenuse of a right triangle whose two legs are the numbers.", array("hypot"),
          {first_int, second_int}, W::int_dec);
    c.row("HEAVISIDE",
          "Returns the Heaviside step of the first number: 0 below zero, the second number at zero, 1 above.",
          array("heaviside"), {first_int, second_int}, W::int_dec);
    c.row("CREATE_INDICES", "Returns the index values 0, 1, 2 and so on of a grid, along each axis.",
          array("indices"), {}, W::grid);
}

}  // namespace nvx::wrangle2
