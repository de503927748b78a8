// The "MATH" rows of the catalogue, each followed by its functions.
//
// A twin whose formula is one NumPy routine calls it directly
// (array_module(col).attr("sqrt")(col)): NumPy's SIMD kernels are as fast as a
// memory pass gets, and transcendental routines need not match libm in the last
// bit. Where the formula refuses NumPy's int64 wrap-around (ABS, NEGATIVE,
// SQUARE, POWER: OverflowError("integer overflow in ABS")), an int64 column is
// computed in one C++ pass that also finds a result beyond int64; every other
// integer width (int8 to uint64, NumPy integer scalars, pandas' nullable integer
// columns on their non-missing values) gets the same refusal from a pass
// templated over the width (int_unary, int_binary; also QUOTIENT's minimum by -1).
// GCD and LCM of integers of any widths and signedness are computed on their
// magnitudes into int64 (gcd_ints). The row-wise forms check NumPy integer scalars so.
// Those passes live in integer_widths.hpp, the loop drivers and the dtype
// dispatch in numeric_kernels.hpp, the pairing of two operands in pairing.hpp;
// this file holds the catalogue rows and each formula's own rule.
//
// Chains of steps that round exactly (SQRTPI, TRUNC, INT2, MOD, QUOTIENT, ROUND)
// make one C++ pass instead of several NumPy passes and temporaries; chains with
// a transcendental step reuse the ufunc's output array (float_ufunc, then an
// in-place divide for COT). ROUND gives round(x, d) for every float element
// (NumPy's round scales in binary and often differs), deciding the rare
// near-half-way cases exactly or by float.__round__. MOD and QUOTIENT find fmod
// without the library call where the quotient is small (exact_fmod). SUM,
// NANSUM, PRODUCT and NANPROD over columns of one length reduce in blocks of 4096
// in argument order, which is the order NumPy reduces its k-by-n stack, so the
// values are NumPy's bit for bit; a floating-point flag hands the call to NumPy.
#include "preparation/wrangle2/integer_widths.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace nvx::wrangle2 {

namespace {

// ABS of anything but an exact float or an int of one digit, apart from their paths (which then need no
// stack frame).
[[gnu::noinline]] nb::object abs_other(nb::handle n) {
    if (PyLong_CheckExact(n.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
        if (!overflow && v >= 0) return nb::borrow(n.ptr());
        if (!overflow && v != LLONG_MIN) return checked(PyLong_FromLongLong(-v));
    }
    // A NumPy integer whose abs() fits its type: abs() itself.
    if (std::optional<bool> fits = numpy_abs_fits(n.ptr()); fits && *fits) return checked(PyNumber_Absolute(n.ptr()));
    // bool, big integers, other NumPy and pandas scalars, and what abs() refuses.
    check_int_scalar<IntStep::abs>(n.ptr(), "ABS");
    return checked(PyNumber_Absolute(n.ptr()));
}

// ABS: Python's abs() row-wise; NumPy's absolute column-wise.
NVX_DEF_BORROWED(abs_row, T::int_dec, (n, T::int_dec)) {
    if (PyFloat_CheckExact(n.ptr())) {
        double v = PyFloat_AS_DOUBLE(n.ptr());
        if (!std::signbit(v)) return nb::borrow(n.ptr());
        return checked(PyFloat_FromDouble(std::fabs(v)));
    }
    if (PyLong_CheckExact(n.ptr()) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(n.ptr()))) {
        const Py_ssize_t v = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(n.ptr()));
        if (v >= 0) return nb::borrow(n.ptr());
        return checked(PyLong_FromSsize_t(-v));
    }
    return abs_other(n);
}

// Twins of one NumPy routine call it directly; int64 columns are computed in
// one C++ pass that also finds a result beyond int64, where NumPy wraps around.
NVX_DEF(abs_twin, "", (engine), (row_count), (col)) {
    const TwinColumn column(col);
    if (std::optional<NumericColumn> in = column.int64()) {
        if (std::optional<nb::object> r =
                unary(*in, UnaryLoops{nullptr, [](int64_t v, Report& report) { return abs_i64(v, report); }, nullptr},
                      {"ABS"}))
            return *r;
    }
    // A float64 Series: NumPy's absolute of its array (it warns of nothing),
    // in the form pandas' dispatch of absolute gives, without that dispatch.
    if (std::optional<NumericColumn> in = column.float64_series())
        return like_input(*in, nb::handle(numpy_imported().module).attr(interned<"absolute">())(in->array));
    if (std::optional<nb::object> r = int_unary<IntStep::abs>(col, "ABS")) return *r;
    return array_module(col).attr("absolute")(col);
}

// --- shared helpers ------------------------------------------------------------------

nb::object numpy() { return import_module("numpy"); }
// A name of the `math` module, imported at every call; the module already in
// sys.modules is taken from there at once (as the import statement finds it),
// which keeps the per-row cost of the row-wise forms small.
nb::object math_fn(const char* name) {
    static PyObject* const key = PyUnicode_InternFromString("math");
    nb::object module = loaded_module(nb::handle(key));
    return module ? module.attr(name) : import_attr("math", name);
}
nb::object py_int(long long v) { return checked(PyLong_FromLongLong(v)); }
nb::object py_float(double v) { return checked(PyFloat_FromDouble(v)); }
bool is_true(PyObject* r) { return truthy(checked(r)); }
bool compare(nb::handle a, long long b, int op) { return is_true(PyObject_RichCompare(a.ptr(), py_int(b).ptr(), op)); }

// The row's value as the float Python's math module computes with, for an
// exact float or an int of one digit (which converts exactly, as math's own
// conversion does); any other value goes to the math module itself.
bool plain_double(PyObject* n, double& x) {
    if (PyFloat_CheckExact(n)) {
        x = PyFloat_AS_DOUBLE(n);
        return true;
    }
    if (PyLong_CheckExact(n) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(n))) {
        x = static_cast<double>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(n)));
        return true;
    }
    return false;
}

// The C library routine the math module applies to a float for each one-value
// function of the row-wise forms (degrees and radians scale by its constants).
using Routine = double (*)(double);
constexpr Routine libm_routine(std::string_view f) {
    if (f == "acos") return [](double x) { return std::acos(x); };
    if (f == "asin") return [](double x) { return std::asin(x); };
    if (f == "atan") return [](double x) { return std::atan(x); };
    if (f == "cos") return [](double x) { return std::cos(x); };
    if (f == "sin") return [](double x) { return std::sin(x); };
    if (f == "tan") return [](double x) { return std::tan(x); };
    if (f == "cosh") return [](double x) { return std::cosh(x); };
    if (f == "sinh") return [](double x) { return std::sinh(x); };
    if (f == "tanh") return [](double x) { return std::tanh(x); };
    if (f == "acosh") return [](double x) { return std::acosh(x); };
    if (f == "asinh") return [](double x) { return std::asinh(x); };
    if (f == "atanh") return [](double x) { return std::atanh(x); };
    if (f == "sqrt") return [](double x) { return std::sqrt(x); };
    if (f == "exp") return [](double x) { return std::exp(x); };
    if (f == "log2") return [](double x) { return std::log2(x); };
    if (f == "log10") return [](double x) { return std::log10(x); };
    if (f == "degrees") return [](double x) { return x * (180.0 / Py_MATH_PI); };
    if (f == "radians") return [](double x) { return x * (Py_MATH_PI / 180.0); };
    return nullptr;
}

// floor and ceil of a row's float: GCC's inline form for baseline x86-64 is a
// chain of conversions; with SSE4.1 (chosen when the module loads) it is one
// rounding instruction, as the C library's own floor and ceil, which math calls.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define NVX_ROUNDING_CLONES [[gnu::target_clones("sse4.1", "default")]]
#else
#define NVX_ROUNDING_CLONES
#endif
NVX_ROUNDING_CLONES double row_floor(double x) { return std::floor(x); }
NVX_ROUNDING_CLONES double row_ceil(double x) { return std::ceil(x); }
#undef NVX_ROUNDING_CLONES

// The math module's own call of a row's value, apart from the rows' fast paths,
// which then need no stack frame of their own.
[[gnu::noinline]] nb::object math_call(const char* name, nb::handle n) { return math_fn(name)(n); }

// One `math` function of the row's value. The module computes a float with
// its C library routine and raises only where the result is NaN or infinite
// (a domain or range error); a finite result is the routine's own. So a
// finite result of the same routine is returned here, and every other case
// (other types, NaN, infinities, the errors) is the math module's call, for
// its exact result or message. floor, ceil and trunc give an int: an exact
// int is its own floor, a float is rounded and converted as the module does.
NVX_DEF_TEMPLATE_BORROWED((Lit Fn), (Fn), math_row, T::int_dec, (n, T::int_dec)) {
    constexpr std::string_view name = Fn.s;
    if constexpr (name == "floor" || name == "ceil" || name == "trunc") {
        if (PyLong_CheckExact(n.ptr())) return nb::borrow(n.ptr());
        if (PyFloat_CheckExact(n.ptr())) {
            const double x = PyFloat_AS_DOUBLE(n.ptr());
            if constexpr (name == "floor") return checked(PyLong_FromDouble(row_floor(x)));
            else if constexpr (name == "ceil") return checked(PyLong_FromDouble(row_ceil(x)));
            else return checked(PyFloat_Type.tp_as_number->nb_int(n.ptr()));
        }
    } else {
        constexpr Routine routine = libm_routine(name);
        static_assert(routine != nullptr, "no C routine named for this math function");
        double x;
        if (plain_double(n.ptr(), x)) {
            const double r = routine(x);
            if (std::isfinite(r)) return py_float(r);
        }
    }
    return math_call(Fn.s, n);
}
// CEILING2 alone declares an int result.
NVX_DEF_BORROWED(ceil_row, T::integer, (n, T::int_dec)) { return math_row_body<"ceil">(n); }

// One NumPy routine of the twin's column: a float routine computes an integer
// or bool column in float64, as Python computes its value (float_operand); the
// sign, floor and ceiling, whose results keep an integer column's type, take a
// bool column as the ints Python reads in it.
NVX_DEF_TEMPLATE((Lit Fn), (Fn), ufunc_twin, "", (engine), (row_count), (col)) {
    constexpr std::string_view name = Fn.s;
    constexpr bool keeps_kind = name == "sign" || name == "ceil" || name == "floor";
    nb::object operand = keeps_kind ? int_operand_of_bool(col) : float_operand(col);
    return array_module(col).attr(Fn.s)(operand);
}

// --- trigonometric and hyperbolic -----------------------------------------------

// COT: 1 / tan(n); the twin divides in the array the tangent was written to.
NVX_DEF(cot_row, T::int_dec, (n, T::int_dec)) {
    double x;
    if (plain_double(n.ptr(), x)) {
        const double t = std::tan(x);  // math.tan's routine; 1 / t as int / float divides
        if (std::isfinite(t) && t != 0) return py_float(1.0 / t);
    }
    return checked(PyNumber_TrueDivide(py_int(1).ptr(), math_fn("tan")(n).ptr()));
}
// For a Series the division is pandas' own, which runs without NumPy's warnings;
// a single value is NumPy's scalar division, with its own warning texts.
NVX_DEF(cot_twin, "", (engine), (row_count), (col)) {
    std::optional<FloatResult> r = float_ufunc(col, "tan");
    if (r && !r->in.scalar) {
        nb::object np = numpy();
        nb::object divide = np.attr("divide");
        if (r->in.series.is_none()) {
            divide(1, r->array, "out"_a = r->array);
        } else {
            nb::object quiet = np.attr("errstate")("all"_a = "ignore");
            quiet.attr("__enter__")();
            try {
                divide(1, r->array, "out"_a = r->array);
            } catch (...) {
                quiet.attr("__exit__")(nb::none(), nb::none(), nb::none());
                throw;
            }
            quiet.attr("__exit__")(nb::none(), nb::none(), nb::none());
        }
        return like_input(r->in, std::move(r->array));
    }
    nb::object np = array_module(col);
    return checked(PyNumber_TrueDivide(py_int(1).ptr(), np.attr("tan")(float_operand(col)).ptr()));
}

// ACOT: pi / 2 - atan(n), the principal value in (0, pi).
NVX_DEF(acot_row, T::int_dec, (n, T::int_dec)) {
    double x;
    if (plain_double(n.ptr(), x)) {
        const double a = std::atan(x);  // math.atan's routine; math.pi / 2 is exact
        if (std::isfinite(a)) return py_float(Py_MATH_PI / 2.0 - a);
    }
    nb::object half_pi = checked(PyNumber_TrueDivide(math_fn("pi").ptr(), py_int(2).ptr()));
    return checked(PyNumber_Subtract(half_pi.ptr(), math_fn("atan")(n).ptr()));
}
NVX_DEF(acot_twin, "", (engine), (row_count), (col)) {
    if (std::optional<FloatResult> r = float_ufunc(col, "arctan")) {
        nb::object np = numpy();
        nb::object half_pi = checked(PyNumber_TrueDivide(np.attr("pi").ptr(), py_int(2).ptr()));
        np.attr("subtract")(half_pi, r->array, "out"_a = r->array);
        return like_input(r->in, std::move(r->array));
    }
    nb::object np = array_module(col);
    nb::object half_pi = checked(PyNumber_TrueDivide(np.attr("pi").ptr(), py_int(2).ptr()));
    return checked(PyNumber_Subtract(half_pi.ptr(), np.attr("arctan")(float_operand(col)).ptr()));
}

// --- absolute value, exponent, logarithm, root and sign ----------------------------

// FACT: a non-integral number is truncated first; 171! and beyond have no float
// form, so they fail as the float conversion does before anything is computed.
// The floats of 0! to 170!, made once from math.factorial's own results.
NVX_DEF(fact_row, T::int_dec, (n, T::integer)) {
    constexpr long long kLast = 170;
    if (PyLong_CheckExact(n.ptr()) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(n.ptr()))) {
        const Py_ssize_t v = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(n.ptr()));
        if (v >= 0 && v <= kLast) {
            static double floats[kLast + 1];  // made under the GIL
            static bool made = false;
            if (!made) {
                for (long long k = 0; k <= kLast; ++k)
                    floats[k] =
                        nb::cast<double>(checked(PyNumber_Float(library_function<"math", "factorial">()(k).ptr())));
                made = true;
            }
            return py_float(floats[v]);
        }
    }
    nb::object k = PyIndex_Check(n.ptr()) ? checked(PyNumber_Index(n.ptr())) : math_fn("trunc")(n);
    if (compare(k, 171, Py_GE)) raise(PyExc_OverflowError, "int too large to convert to float");
    return checked(PyNumber_Float(library_function<"math", "factorial">()(k).ptr()));
}

// math.log(n, b) is log(n) / log(b), each by the C library's log for a
// positive finite value; anything else is the module's call.
NVX_DEF(log_row, T::int_dec, (n, T::int_dec), (b, T::int_dec, 10)) {
    double x, base;
    if (plain_double(n.ptr(), x) && plain_double(b.ptr(), base) && x > 0 && base > 0 && std::isfinite(x) &&
        std::isfinite(base)) {
        const double den = std::log(base);
        if (den != 0) return py_float(std::log(x) / den);
    }
    return math_fn("log")(n, b);
}
// LOG's twin: log(col) / log(b). With a single base whose logarithm is finite and
// non-zero the quotient is taken in the array the logarithms were written to
// (no flag can arise there); anything else is the expression itself.
NVX_DEF(log_twin, "", (engine), (row_count), (col), (b, "", 10)) {
    nb::object base_column = by_position(col, b);
    b = nb::borrow(base_column);
    std::optional<NumericColumn> base = numeric_column(b);
    if (base && base->scalar && base->kind != Kind::m8) {
        nb::object log_b = numpy().attr("log")(b);
        double divisor = nb::cast<double>(log_b);
        if (std::isfinite(divisor) && divisor != 0) {
            if (std::optional<FloatResult> r = float_ufunc(col, "log")) {
                numpy().attr("divide")(r->array, log_b, "out"_a = r->array);
                return like_input(r->in, std::move(r->array));
            }
        }
    }
    nb::object np = array_module(col);
    return checked(
        PyNumber_TrueDivide(np.attr("log")(float_operand(col)).ptr(), np.attr("log")(float_operand(b)).ptr()));
}

bool exact_int(PyObject* v) { return PyLong_CheckExact(v) || PyBool_Check(v); }

// An exact integer power is estimated before it is computed: POWER(10, 10**10)
// would take minutes and gigabytes.
void check_power_size(nb::handle n, nb::handle p) {
    if (!exact_int(n.ptr()) || !exact_int(p.ptr()) || compare(p, 0, Py_LT)) return;
    double log2_n = int_log2(n);
    if (log2_n < 1) return;  // 0, 1 and -1 stay small
    double exponent = PyLong_AsDouble(p.ptr());
    if (exponent == -1.0 && PyErr_Occurred()) {
        if (!clear_error_if(PyExc_OverflowError)) throw nb::python_error();  // beyond a float: surely too large
        exponent = HUGE_VAL;
    }
    limit_int_bits(exponent * log2_n);
}

NVX_DEF(power_row, T::int_dec, (n, T::int_dec), (p, T::int_dec)) {
    check_power_size(n, p);
    check_int_scalars<IntStep2::power>(n, p, "POWER");
    return checked(PyNumber_Power(n.ptr(), p.ptr(), Py_None));
}

NVX_DEF(power_twin, "", (engine), (row_count), (col), (p)) {
    nb::object exponent = by_position(col, p);
    p = nb::borrow(exponent);
    col = widened_for_constant(int_operand_of_bool(col), p);  // True ** 2 is the int 1, not NumPy's int8
    if (std::optional<NumericColumn> in = int64_column(col)) {
        std::optional<int64_t> e = single_int64(p);
        // The square is SQUARE's one vectorised pass; a negative exponent is NumPy's ValueError.
        if (e == 2) {
            if (std::optional<nb::object> r = unary(*in, UnaryLoops{nullptr, square_i64, nullptr}, {"POWER"}))
                return *r;
        } else if (e && *e >= 0) {
            return power_column(*in, *e);
        }
    }
    if (std::optional<nb::object> r = binary(col, p, BinaryLoops{nullptr, &int_power, nullptr}, {"POWER"})) return *r;
    if (std::optional<nb::object> r = int_binary<IntStep2::power>(col, p, "POWER")) return *r;
    return array_module(col).attr("power")(col, p);
}

// SIGN: 1, -1, or 0 by comparison with 0; NaN stays NaN (it is neither).
NVX_DEF(sign_row, T::integer, (n, T::int_dec)) {
    if (PyFloat_CheckExact(n.ptr())) {
        double v = PyFloat_AS_DOUBLE(n.ptr());
        if (std::isnan(v)) return nb::borrow(n.ptr());
        return py_int(v > 0 ? 1 : v < 0 ? -1 : 0);
    }
    if (compare(n.ptr(), 0, Py_GT)) return py_int(1);
    if (compare(n.ptr(), 0, Py_LT)) return py_int(-1);
    if (is_true(PyObject_RichCompare(n.ptr(), n.ptr(), Py_NE))) return nb::borrow(n.ptr());
    return py_int(0);
}

// math.pi + 0.0: math.pi is the float of the same constant.
NVX_DEF(pi_row, T::int_dec) { return py_float(Py_MATH_PI + 0.0); }
NVX_DEF(pi_twin, "", (engine), (row_count)) {
    if (const NumpyObjects* np = numpy_objects()) return nb::handle(np->module).attr(interned<"pi">());
    return import_attr("numpy", "pi");
}

NVX_DEF(sqrtpi_row, T::int_dec, (n, T::int_dec)) {
    double x;
    if (plain_double(n.ptr(), x)) {
        const double r = std::sqrt(x * Py_MATH_PI);  // n * math.pi, then math.sqrt's routine
        if (std::isfinite(r)) return py_float(r);
    }
    return math_fn("sqrt")(checked(PyNumber_Multiply(n.ptr(), math_fn("pi").ptr())));
}
// sqrt(col * pi) in one pass.
NVX_DEF(sqrtpi_twin, "", (engine), (row_count), (col)) {
    const double pi = nb::cast<double>(import_attr("numpy", "pi"));
    UnaryLoops loops{
        [pi](double v) { return std::sqrt(v * pi); },
        [pi](int64_t v) { return std::sqrt(as_double(v) * pi); },
        [pi](bool v) { return std::sqrt(v ? pi : 0.0); },
    };
    if (std::optional<nb::object> r = unary(col, loops)) return *r;
    nb::object np = array_module(col);
    return np.attr("sqrt")(checked(PyNumber_Multiply(col.ptr(), np.attr("pi").ptr())));
}

// math.log(n, math.e): log(n) / log(e), both by the C library's log (log(e)
// taken once, at run time, as the module takes it).
NVX_DEF(ln_row, T::int_dec, (n, T::int_dec)) {
    static const double log_e = [] {
        volatile double e = Py_MATH_E;
        return std::log(e);
    }();
    double x;
    if (plain_double(n.ptr(), x) && x > 0 && std::isfinite(x)) return py_float(std::log(x) / log_e);
    return math_fn("log")(n, math_fn("e"));
}

// CBRT: the power 1/3 of the magnitude, the sign put back by multiplying by -1.
NVX_DEF(cbrt_row, T::int_dec, (n, T::int_dec)) {
    nb::object third = py_float(1.0 / 3.0);
    if (compare(n, 0, Py_LT)) {
        nb::object magnitude = checked(PyNumber_Absolute(n.ptr()));
        nb::object root = checked(PyNumber_Power(magnitude.ptr(), third.ptr(), Py_None));
        return checked(PyNumber_Multiply(root.ptr(), py_int(-1).ptr()));
    }
    return checked(PyNumber_Power(n.ptr(), third.ptr(), Py_None));
}

NVX_DEF(square_row, T::int_dec, (n, T::int_dec)) {
    if (PyLong_CheckExact(n.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
        if (!overflow && v > -3037000499LL && v < 3037000499LL) return py_int(v * v);
        limit_int_bits(2 * int_log2(n.ptr()));
    }
    check_int_scalar<IntStep::square>(n.ptr(), "SQUARE");
    return checked(PyNumber_Power(n.ptr(), py_int(2).ptr(), Py_None));
}
NVX_DEF(square_twin, "", (engine), (row_count), (col)) {
    col = int_operand_of_bool(col);  // True * True is 1, NumPy's square of bool stays bool
    if (std::optional<NumericColumn> in = int64_column(col)) {
        if (std::optional<nb::object> r = unary(*in, UnaryLoops{nullptr, square_i64, nullptr}, {"SQUARE"})) return *r;
    }
    if (std::optional<nb::object> r = int_unary<IntStep::square>(col, "SQUARE")) return *r;
    return array_module(col).attr("square")(col);
}

// NEGATIVE of anything but an exact float, apart from the float's path (which then needs no stack frame).
[[gnu::noinline]] nb::object negative_other(nb::handle n) {
    if (PyLong_CheckExact(n.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
        if (!overflow && v != LLONG_MIN) return py_int(-v);
    }
    check_int_scalar<IntStep::negative>(n.ptr(), "NEGATIVE");
    return checked(PyNumber_Multiply(n.ptr(), py_int(-1).ptr()));
}
NVX_DEF_BORROWED(negative_row, T::int_dec, (n, T::int_dec)) {
    if (PyFloat_CheckExact(n.ptr())) return py_float(-PyFloat_AS_DOUBLE(n.ptr()));
    return negative_other(n);
}
NVX_DEF(negative_twin, "", (engine), (row_count), (col)) {
    col = int_operand_of_bool(col);  // -True is -1, where NumPy refuses a bool operand
    const TwinColumn column(col);
    if (std::optional<NumericColumn> in = column.int64()) {
        UnaryLoops loops{nullptr, [](int64_t v, Report& r) { return negate_i64(v, r); }, nullptr};
        if (std::optional<nb::object> r = unary(*in, loops, {"NEGATIVE"})) return *r;
    }
    // A float64 Series: as ABS's twin, with NumPy's negative.
    if (std::optional<NumericColumn> in = column.float64_series())
        return like_input(*in, nb::handle(numpy_imported().module).attr(interned<"negative">())(in->array));
    if (std::optional<nb::object> r = int_unary<IntStep::negative>(col, "NEGATIVE")) return *r;
    return array_module(col).attr("negative")(col);
}

// --- rounding and integer division ---------------------------------------------------

// trunc and floor without a library call (the baseline instruction set has no
// rounding instruction): below 2**52 through the integer conversion, the sign
// of zero kept; larger values, infinities and NaN are whole already.
constexpr double kTwo52 = 4503599627370496.0;
inline double fast_trunc(double x) {
    return std::fabs(x) < kTwo52 ? std::copysign(static_cast<double>(static_cast<int64_t>(x)), x) : x;
}
// `value` where `c` holds, else +0.0, by a mask: no branch (a data-dependent
// one is mispredicted half the time on mixed signs), no operation to trap.
inline double masked(bool c, double value) {
    return std::bit_cast<double>(std::bit_cast<uint64_t>(value) & (0 - static_cast<uint64_t>(c)));
}
inline double fast_floor(double x) {
    if (!(std::fabs(x) < kTwo52)) return x;
    double t = static_cast<double>(static_cast<int64_t>(x));
    return std::copysign(t - masked(t > x, 1.0), x);
}

nb::object builtin(const char* name) { return import_attr("builtins", name); }

// INT: rounds down (the spreadsheet rule its row names); integer texts still
// convert as int() converts them.
NVX_DEF(int_row, T::integer, (n, T::int_dec)) {
    if (PyLong_CheckExact(n.ptr())) return nb::borrow(n.ptr());
    if (PyFloat_Check(n.ptr())) return checked(PyLong_FromDouble(std::floor(PyFloat_AS_DOUBLE(n.ptr()))));
    if (PyIndex_Check(n.ptr()) || PyUnicode_Check(n.ptr()) || PyBytes_Check(n.ptr()) || PyByteArray_Check(n.ptr()))
        return checked(PyNumber_Long(n.ptr()));
    return math_fn("floor")(n);
}
// The twin floors the column made an array (a Series loses its index).
NVX_DEF(int_twin, "", (engine), (row_count), (col)) {
    nb::object np = array_module(col);
    col = int_operand_of_bool(col);  // NumPy floors bool in float16
    // A Series' values are read in place rather than copied into a new array first.
    if (std::optional<NumericColumn> in = numeric_column(col)) return np.attr("floor")(in->array);
    nb::object arr = nb::isinstance(col, np.attr("ndarray")) ? nb::borrow(col) : np.attr("array")(col);
    return np.attr("floor")(arr);
}

NVX_DEF(int2_row, T::integer, (n, T::int_dec_text)) { return checked(PyNumber_Long(n.ptr())); }

// INT2's twin: int(trunc(float(v))) for every element into int64, with int()'s
// errors for NaN and infinities and an OverflowError beyond int64, where a
// conversion by astype would give arbitrary integers.
NVX_DEF(int2_twin, "", (engine), (row_count), (col)) {
    nb::object np = array_module(col);
    // A Series of a NumPy dtype is read in place (np.array would copy it first).
    std::optional<NumericColumn> in = numeric_column(col);
    nb::object arr;
    if (in) arr = in->array;
    else arr = nb::isinstance(col, np.attr("ndarray")) ? nb::borrow(col) : np.attr("array")(col);
    if (!in) in = numeric_column(arr);
    if (!in || in->kind == Kind::m8) {
        in = numeric_column(arr.attr("astype")(builtin("float")));  // texts are parsed as float() parses them
        if (!in || in->kind != Kind::f64)
            return np.attr("trunc")(arr.attr("astype")(builtin("float"))).attr("astype")(builtin("int"));
    }
    enum { fine, nan, infinite, beyond } error = fine;
    auto convert = [&error](double v) -> int64_t {
        // Beyond 2**52 every float is whole, so the bounds hold for v and trunc(v) alike.
        if (std::isgreaterequal(v, -9223372036854775808.0) && std::isless(v, 9223372036854775808.0))
            return static_cast<int64_t>(v);
        if (error == fine) error = std::isnan(v) ? nan : std::isinf(v) ? infinite : beyond;
        return 0;
    };
    UnaryLoops loops{
        convert,
        [&convert](int64_t v) { return convert(static_cast<double>(v)); },
        [](bool v) { return static_cast<int64_t>(v); },
    };
    LoopOptions plain;
    plain.plain_array = true;
    std::optional<nb::object> r = unary(*in, loops, plain);
    if (error == nan) raise(PyExc_ValueError, "cannot convert float NaN to integer");
    if (error == infinite) raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    if (error == beyond) raise_int_overflow("INT2");
    if (!r) return np.attr("trunc")(in->array).attr("astype")(builtin("int"));
    return *r;
}

// The exact product a * b as y + err (Dekker's splitting; no fma instruction in
// the baseline set, and the library's fma is slow). Needs |a|, |b| < 2**970.
inline void two_product(double a, double b, double& y, double& err) {
    constexpr double split = 134217729.0;  // 2**27 + 1
    y = a * b;
    double ca = split * a, cb = split * b;
    double ah = ca - (ca - a), al = a - ah, bh = cb - (cb - b), bl = b - bh;
    err = ((ah * bh - y) + ah * bl + al * bh) + al * bl;
}

// fmod(a, b), exactly, without the library call where the quotient is small:
// with q = trunc(|a| / |b|) (the truncated quotient or one more), |a| - q |b|
// is exact (the product's error kept apart, the difference exact by Sterbenz's
// lemma) and representable, and one addition of |b| mends q one too large.
// The bounds keep every step of the exact product clear of overflow and
// underflow; anything else (and infinities, NaN, a zero divisor) is fmod's.
inline double exact_fmod(double a, double b) {
    const double x = std::fabs(a), y = std::fabs(b);
    if (!(std::isgreaterequal(y, 0x1p-500) && std::islessequal(x, 0x1p500) && (x < y || x < y * 0x1p50)))
        return std::fmod(a, b);
    const double q = fast_trunc(x / y);  // 0 when |a| < |b|: the rest is |a|
    double product, error;
    two_product(q, y, product, error);
    const double rest = (x - product) - error;
    return std::copysign(rest + masked(rest < 0, y), a);
}

// NumPy's float remainder (npy_divmod): fmod, then the sign of the divisor.
double float_mod(double a, double b, Report& r) {
    if (b == 0) {
        r.to_numpy = true;  // NaN with NumPy's warning
        return 0;
    }
    const double mod = exact_fmod(a, b);
    const double signed_mod = mod + masked(std::signbit(b) != std::signbit(mod), b);  // NaN stays NaN
    return mod == 0 ? std::copysign(0.0, b) : signed_mod;
}
int64_t int_mod(int64_t a, int64_t b, Report& r) {
    if (b == 0) {
        r.to_numpy = true;  // 0 with NumPy's warning
        return 0;
    }
    if (b == -1) return 0;
    int64_t mod = a % b;
    if (mod != 0 && ((mod < 0) != (b < 0))) mod += b;
    return mod;
}

NVX_DEF(mod_row, T::int_dec, (n, T::int_dec), (d, T::int_dec)) { return checked(PyNumber_Remainder(n.ptr(), d.ptr())); }
NVX_DEF(mod_twin, "", (engine), (row_count), (col), (d)) {
    nb::object divisor = by_position(col, d);
    d = nb::borrow(divisor);
    col = widened_for_constant(col, d);
    BinaryLoops loops{[](double x, double y, Report& r) { return float_mod(x, y, r); },
                      [](int64_t x, int64_t y, Report& r) { return int_mod(x, y, r); }, nullptr};
    if (std::optional<nb::object> r = binary(col, d, loops, {"MOD"})) return *r;
    return array_module(col).attr("mod")(col, d);
}

// NumPy's floor quotient (npy_divmod's first half).
double float_floor_div(double a, double b, Report& r) {
    if (b == 0) {
        r.to_numpy = true;
        return 0;
    }
    const double mod = exact_fmod(a, b);
    double div = (a - mod) / b;
    div -= masked(mod != 0 && std::signbit(b) != std::signbit(mod) && !std::isnan(mod), 1.0);
    if (div == 0) return std::copysign(0.0, a / b);
    double floor_div = fast_floor(div);
    if (std::isgreater(div - floor_div, 0.5)) floor_div += 1.0;
    return floor_div;
}
int64_t int_floor_div(int64_t a, int64_t b, Report& r) {
    if (b == 0) {
        r.to_numpy = true;  // NumPy's value and warning
        return 0;
    }
    if (a == INT64_MIN && b == -1) {
        r.overflow = true;  // 2**63, which NumPy wraps around
        return 0;
    }
    int64_t q = a / b;
    if (a % b != 0 && ((a < 0) != (b < 0))) --q;
    return q;
}

NVX_DEF(quotient_row, T::int_dec, (n, T::int_dec), (d, T::int_dec)) {
    check_int_scalars<IntStep2::floor_div>(n, d, "QUOTIENT");
    return checked(PyNumber_FloorDivide(n.ptr(), d.ptr()));
}
// QUOTIENT of an int64 column by one int64 divisor other than 0 and -1 (the
// quotients NumPy warns about or wraps around, left to the loop below): NumPy's
// floor_divide into the result's array, which divides by a precomputed
// multiplier, not a hardware division per element.
std::optional<nb::object> quotient_by_constant(nb::handle col, nb::handle d) {
    std::optional<NumericColumn> a = numeric_column(col);
    if (!a || a->kind != Kind::i64 || a->scalar) return std::nullopt;
    std::optional<NumericColumn> b = numeric_column(d);
    if (!b || b->kind != Kind::i64 || !b->scalar) return std::nullopt;
    int64_t q;
    std::memcpy(&q, b->data, sizeof q);
    if (q == 0 || q == -1) return std::nullopt;
    NewArray out = new_array("<i8", a->length);
    import_attr("numpy", "floor_divide")(a->array, nb::int_(q), "out"_a = out.array);
    return like_inputs(*a, *b, std::move(out.array));
}

NVX_DEF(quotient_twin, "", (engine), (row_count), (col), (d)) {
    nb::object divisor = by_position(col, d);
    d = nb::borrow(divisor);
    col = widened_for_constant(col, d);
    if (std::optional<nb::object> r = quotient_by_constant(col, d)) return *r;
    BinaryLoops loops{[](double x, double y, Report& r) { return float_floor_div(x, y, r); },
                      [](int64_t x, int64_t y, Report& r) { return int_floor_div(x, y, r); }, nullptr};
    if (std::optional<nb::object> r = binary(col, d, loops, {"QUOTIENT"})) return *r;
    if (std::optional<nb::object> r = int_binary<IntStep2::floor_div>(col, d, "QUOTIENT")) return *r;
    auto [quotient, remainder] = unpack<2>(array_module(col).attr("divmod")(col, d));
    return quotient;
}

// AROUND: round(n), the nearest integer with halves to even, as its twin.
NVX_DEF(around_row, T::int_dec, (n, T::int_dec)) {
    if (PyFloat_CheckExact(n.ptr())) return checked(PyLong_FromDouble(std::nearbyint(PyFloat_AS_DOUBLE(n.ptr()))));
    if (PyLong_CheckExact(n.ptr())) return nb::borrow(n.ptr());
    return builtin("round")(n);
}
NVX_DEF(around_twin, "", (engine), (row_count), (col)) {
    return array_module(col).attr("around")(int_operand_of_bool(col));
}

constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// ROUND of integers to a negative number of places is NumPy's rint(v / 10**k) * 10**k
// in double precision, cast back to the integers' type, which wraps a result
// beyond the type around: refused, on the non-missing values of a nullable column.
void check_int_round(nb::handle col, nb::handle d) {
    if (!PyIndex_Check(d.ptr())) return;
    std::optional<IntOperand> op = int_operand(col);
    if (!op) return;
    nb::object places = checked(PyNumber_Index(d.ptr()));
    int overflow = 0;
    const long long digits = PyLong_AsLongLongAndOverflow(places.ptr(), &overflow);
    if (digits == -1 && PyErr_Occurred()) throw nb::python_error();
    // From 10**19 on every integer rounds to 0.
    if (overflow || digits >= 0 || digits < -22) return;
    const double p = kPowersOfTen[-digits];
    by_width(op->kind, op->itemsize, [&](auto tag) {
        using T = decltype(tag);
        const Ints<T> in = ints_of<T>(op->values);
        const std::optional<Ints<bool>> mask = mask_of(*op);
        // The type's range as doubles: its minimum and one past its maximum are powers of two.
        const double low = static_cast<double>(std::numeric_limits<T>::min());
        const double beyond = static_cast<double>(std::numeric_limits<T>::max() / 2 + 1) * 2.0;
        bool over = false;
        in_chunks(in.length, [&](Py_ssize_t begin, Py_ssize_t end) {
            for (Py_ssize_t i = begin; i < end; ++i) {
                const double r = std::nearbyint(static_cast<double>(in[i]) / p) * p;
                over |= (r < low || r >= beyond) && !(mask && (*mask)[i]);
            }
            return !over;
        });
        if (over) raise_int_overflow("ROUND");
    });
}

NVX_DEF(round_row, T::int_dec, (n, T::int_dec), (d, T::integer)) {
    // Python's ints round exactly; NumPy's integers as their columns do.
    if (nb::object numpy = loaded_module("numpy"); numpy.is_valid() && !PyLong_CheckExact(n.ptr()) &&
                                                   !PyBool_Check(n.ptr()) && nvx::is_instance(n, numpy.attr("integer")))
        check_int_round(n, d);
    return builtin("round")(n, d);
}

// Python's round(x, d) for a float: x's exact value rounded to d decimal places
// (ties to even), read back as the nearest float. Decided here whenever an exact
// test is possible: with p = 10**|d| exact and the scaled value below 2**52, the
// sign of its distance to the half-way point h is exact (the product's error
// kept apart, the difference exact by Sterbenz's lemma or far from zero), and
// r / p (r * p) rounds once, as reading the decimal digits back does.
// Otherwise nothing, and Python computes that element.
bool round_exactly(double x, long long d, double p, double& out) {
    if (!std::isfinite(x)) {
        out = x;
        return true;
    }
    double ax = std::fabs(x);
    double y = d >= 0 ? ax * p : ax / p;
    if (!(y < kTwo52)) return false;  // the scaled value may have no fraction bit left
    double whole = fast_floor(y), half = whole + 0.5;
    double above;  // the sign of (exact scaled value - half)
    if (d >= 0) {
        double hi, err;
        two_product(ax, p, hi, err);
        double diff = hi - half;
        above = diff > -err ? 1 : diff < -err ? -1 : 0;
    } else {
        double hi, err;
        two_product(half, p, hi, err);
        double diff = ax - hi;
        above = diff > err ? 1 : diff < err ? -1 : 0;
    }
    bool even = static_cast<int64_t>(whole) % 2 == 0;
    double r = above > 0 ? whole + 1 : above < 0 ? whole : (even ? whole : whole + 1);
    out = std::copysign(d >= 0 ? r / p : r * p, x);
    return true;
}

// The common case of round_exactly, element by element without a branch (so
// the compiler vectorises it): y = |x| * p (or |x| / p) is within y * 2**-53
// of the exact scaled value, so its nearest integer t (ties to even, by adding
// and taking away 2**52) is the exact answer unless a half-way point lies
// within y * 2**-52 of y. Such elements, y at or beyond 2**52, infinities and
// NaN come back with the sign bit of `mark` set, for round_exactly.
template <bool ScaleUp>
[[gnu::always_inline]] inline double round_common(double x, double p, uint64_t& mark) {
    const double y = std::fabs(ScaleUp ? std::fabs(x) * p : std::fabs(x) / p);
    const double t = (y + kTwo52) - kTwo52;
    const double margin = y * 0x1p-52 - std::fabs(std::fabs(y - t) - 0.5);  // >= 0: near a half-way point
    // Sign bits: margin's clear when near, (bits of y - bits of 2**52)'s clear from 2**52 on (and NaN).
    mark |= ~(std::bit_cast<uint64_t>(margin) & (std::bit_cast<uint64_t>(y) - std::bit_cast<uint64_t>(kTwo52)));
    return std::copysign(ScaleUp ? t / p : t * p, x);
}

// A block of contiguous elements through round_common; whether any is marked.
// One copy of the loop for AVX2 machines (four lanes; no FMA, and the build
// contracts nothing, so its results are the baseline copy's bit for bit).
template <bool ScaleUp>
[[gnu::always_inline]] inline bool round_block_body(const double* x, double* out, Py_ssize_t n, double p) {
    uint64_t mark = 0;
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = round_common<ScaleUp>(x[i], p, mark);
    return (mark >> 63) != 0;
}
[[gnu::target_clones("avx2", "default")]] bool round_block_up(const double* x, double* out, Py_ssize_t n, double p) {
    return round_block_body<true>(x, out, n, p);
}
[[gnu::target_clones("avx2", "default")]] bool round_block_down(const double* x, double* out, Py_ssize_t n, double p) {
    return round_block_body<false>(x, out, n, p);
}

// ROUND's twin: round(x, d) of every float element (NumPy's own rounding scales
// by 10**d in binary and often differs: 2379.65 to one place); other columns
// as NumPy's round gives them.
NVX_DEF(round_twin, "", (engine), (row_count), (col), (d)) {
    col = int_operand_of_bool(col);  // NumPy's round keeps bool: round(True, -1) is 0
    if (nb::object narrow = narrow_float_dtype(col); narrow.is_valid())
        return round_twin_body(engine, row_count, in_double_precision(col), d).attr("astype")(narrow);
    std::optional<NumericColumn> in = numeric_column(col);
    // Any integer counts of places (an int64 cell too), as round() takes them.
    if (!in || in->kind != Kind::f64 || !PyIndex_Check(d.ptr())) {
        check_int_round(col, d);
        return array_module(col).attr("round")(col, d);
    }
    nb::object places = checked(PyNumber_Index(d.ptr()));
    int overflow = 0;
    long long digits = PyLong_AsLongLongAndOverflow(places.ptr(), &overflow);
    if (digits == -1 && PyErr_Occurred()) throw nb::python_error();
    const bool exact = !overflow && digits >= -22 && digits <= 22;
    const double p = exact ? kPowersOfTen[digits < 0 ? -digits : digits] : 0.0;
    NewArray out = new_array("<f8", in->length);
    double* o = reinterpret_cast<double*>(out.data);
    std::vector<Py_ssize_t> by_python;
    const bool contiguous = in->stride == static_cast<Py_ssize_t>(sizeof(double)) &&
                            reinterpret_cast<uintptr_t>(in->data) % alignof(double) == 0;
    std::vector<double> gathered(exact && !contiguous ? static_cast<size_t>(std::min(in->length, kChunk)) : 0);
    constexpr Py_ssize_t block = 256;  // a marked block is looked at again element by element
    in_chunks(
        in->length,
        [&](Py_ssize_t begin, Py_ssize_t end) {
            by_python.clear();
            if (exact) {
                const double* x = reinterpret_cast<const double*>(in->data) + begin;
                if (!contiguous) {
                    for (Py_ssize_t i = begin; i < end; ++i) gathered[i - begin] = load<double>(*in, i);
                    x = gathered.data();
                }
                for (Py_ssize_t b = begin; b < end; b += block) {
                    const Py_ssize_t e = std::min(end, b + block);
                    const double* xb = x + (b - begin);
                    if (!(digits >= 0 ? round_block_up : round_block_down)(xb, o + b, e - b, p)) continue;
                    for (Py_ssize_t i = b; i < e; ++i) {
                        uint64_t mark = 0;
                        if (digits >= 0) round_common<true>(xb[i - b], p, mark);
                        else round_common<false>(xb[i - b], p, mark);
                        if ((mark >> 63) && !round_exactly(xb[i - b], digits, p, o[i])) by_python.push_back(i);
                    }
                }
            } else {
                for (Py_ssize_t i = begin; i < end; ++i) by_python.push_back(i);
            }
        },
        [&](Py_ssize_t, Py_ssize_t) {
            for (Py_ssize_t i : by_python) o[i] = nb::cast<double>(py_float(load<double>(*in, i)).attr("__round__")(d));
        });
    return like_input(*in, std::move(out.array));
}

// TRUNC: trunc(stepper * n) / stepper in both forms, stepper = 10.0 ** int(digits);
// row-wise an int when no decimals are kept.
NVX_DEF(trunc_row, T::integer, (n, T::int_dec), (digits, T::integer, 0)) {
    nb::object k = checked(PyNumber_Long(digits.ptr()));
    if (PyFloat_CheckExact(n.ptr()) && PyLong_CheckExact(k.ptr()) && PyLong_AsLong(k.ptr()) == 0)
        return checked(PyLong_FromDouble(std::trunc(PyFloat_AS_DOUBLE(n.ptr()))));
    nb::object stepper = checked(PyNumber_Power(py_float(10.0).ptr(), k.ptr(), Py_None));
    nb::object scaled = math_row_body<"trunc">(checked(PyNumber_Multiply(stepper.ptr(), n.ptr())));
    nb::object kept = checked(PyNumber_TrueDivide(scaled.ptr(), stepper.ptr()));
    if (compare(k, 0, Py_LE)) return checked(PyNumber_Long(kept.ptr()));
    return kept;
}
NVX_DEF(trunc_twin, "", (engine), (row_count), (col), (digits, T::integer, 0)) {
    if (nb::object narrow = narrow_float_dtype(col); narrow.is_valid())
        return trunc_twin_body(engine, row_count, in_double_precision(col), digits).attr("astype")(narrow);
    nb::object k = checked(PyNumber_Long(digits.ptr()));
    nb::object stepper = checked(PyNumber_Power(py_float(10.0).ptr(), k.ptr(), Py_None));
    const double s = nb::cast<double>(stepper);
    UnaryLoops loops{
        [s](double v) { return fast_trunc(s * v) / s; },
        [s](int64_t v) { return fast_trunc(s * static_cast<double>(v)) / s; },
        [s](bool v) { return fast_trunc(s * (v ? 1.0 : 0.0)) / s; },
    };
    if (std::optional<nb::object> r = unary(col, loops)) return *r;
    nb::object np = array_module(col);
    nb::object scaled = np.attr("trunc")(checked(PyNumber_Multiply(stepper.ptr(), col.ptr())));
    return checked(PyNumber_TrueDivide(scaled.ptr(), stepper.ptr()));
}

// CEILING and FLOOR: the nearest multiple of the significance in their
// direction, computed in decimal on the shortest texts of both numbers, in a
// copy of the thread's context (its precision and traps; its rounding mode is
// left as it is).
nb::object multiple_row(nb::handle n, nb::handle s, bool up) {
    if (compare(s, 1, Py_GT)) raise(PyExc_NotImplementedError, "significance > 1 not supported");
    if (compare(s, 0, Py_LT)) raise(PyExc_NotImplementedError, "significance < 0 not supported");
    if (compare(s, 0, Py_EQ)) return py_float(0.0);
    nb::object decimal = import_module("decimal");
    nb::object context = decimal.attr("getcontext")().attr("copy")();
    nb::object number = decimal.attr("Decimal")(str(n)), step = decimal.attr("Decimal")(str(s));
    nb::object rest = context.attr("remainder")(number, step);  // the sign of number; infinities raise
    nb::object count = context.attr("divide_int")(number, step);
    if (!truthy(rest.attr("is_zero")()) && !truthy(rest.attr("is_nan")())) {
        bool negative = truthy(rest.attr("is_signed")());
        if (up && !negative) count = context.attr("add")(count, 1);
        if (!up && negative) count = context.attr("subtract")(count, 1);
    }
    return checked(PyNumber_Float(context.attr("multiply")(count, step).ptr()));
}
NVX_DEF(ceiling_row, T::int_dec, (n, T::int_dec), (significance, T::dec_int)) {
    return multiple_row(n, significance, true);
}
NVX_DEF(floor_row, T::int_dec, (n, T::int_dec), (significance, T::dec_int)) {
    return multiple_row(n, significance, false);
}

// FIX: towards zero in both forms, as its row says. The twin is NumPy's fix,
// which NumPy deprecates for trunc: the same values, without the warning.
NVX_DEF(fix_twin, "", (engine), (row_count), (col)) {
    return array_module(col).attr("trunc")(int_operand_of_bool(col));
}
// ---------------------------------------------------------------------------
// Formulas over several numbers, two-operand formulas, number conversions,
// tests and generated values.
// ---------------------------------------------------------------------------

nb::object to_bool(bool v) { return nb::borrow(v ? Py_True : Py_False); }

// An exact int that fits 64 bits (bool is not one: its type is a subclass).
bool int64_value(PyObject* o, long long& v) {
    if (!PyLong_CheckExact(o)) return false;
    int overflow = 0;
    v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return !overflow;
}

// An exact int fitting 64 bits, or a bool as 0 or 1.
bool small_int_value(PyObject* o, long long& v) {
    if (PyBool_Check(o)) {
        v = o == Py_True;
        return true;
    }
    return int64_value(o, v);
}

bool compare(PyObject* a, PyObject* b, int op) {
    nb::object r = checked(PyObject_RichCompare(a, b, op));
    return truthy(r);
}

bool is_instance(PyObject* x, nb::handle module, const char* type) { return nvx::is_instance(x, module.attr(type)); }

// A NaN value of any floating kind: float and its subclasses (NumPy's
// float64), NumPy's other floating types, Decimal.
bool is_nan_value(PyObject* x) {
    if (PyFloat_Check(x)) return std::isnan(PyFloat_AS_DOUBLE(x));
    if (x == Py_None || PyLong_Check(x) || PyUnicode_Check(x)) return false;
    if (nb::object numpy = loaded_module("numpy"); numpy && is_instance(x, numpy, "floating")) {
        return std::isnan(float_value(x));
    }
    if (nb::object decimal = loaded_module("decimal"); decimal && is_instance(x, decimal, "Decimal"))
        return truthy(nb::handle(x).attr("is_nan")());
    return false;
}

// `result = result + x` (or `*`) over the values in order, by Python's rules:
// an int64 or a double while the values allow it, Python objects from then on
// (big integers, other types, and the errors of the operators themselves).
class Running {
public:
    explicit Running(long long start) : i_(start) {}
    void add(PyObject* x) { step(x, false); }
    void multiply(PyObject* x) { step(x, true); }
    void add(long long v) {
        if (!integer_step(v, false)) step_object(nb::int_(v).ptr(), false);
    }
    void add(double d) {
        if (!real_step(d, false)) step_object(nb::float_(d).ptr(), false);
    }
    nb::object value() const {
        switch (state_) {
        case State::integer: return checked(PyLong_FromLongLong(i_));
        case State::real: return checked(PyFloat_FromDouble(f_));
        default: return o_;
        }
    }

private:
    enum class State { integer, real, object };
    State state_ = State::integer;
    long long i_;
    double f_ = 0.0;
    nb::object o_;

    bool integer_step(long long v, bool product) {
        if (state_ == State::integer) {
            long long r;
            if (product ? __builtin_mul_overflow(i_, v, &r) : __builtin_add_overflow(i_, v, &r)) return false;
            i_ = r;
            return true;
        }
        if (state_ == State::real) {
            // An int meets a float as Python converts it: rounded to the nearest double.
            double d = static_cast<double>(v);
            f_ = product ? f_ * d : f_ + d;
            return true;
        }
        return false;
    }
    bool real_step(double d, bool product) {
        if (state_ == State::object) return false;
        if (state_ == State::integer) {
            f_ = static_cast<double>(i_);
            state_ = State::real;
        }
        f_ = product ? f_ * d : f_ + d;
        return true;
    }
    void step_object(PyObject* x, bool product) {
        if (state_ != State::object) {
            o_ = value();
            state_ = State::object;
        }
        o_ = checked(product ? PyNumber_Multiply(o_.ptr(), x) : PyNumber_Add(o_.ptr(), x));
    }
    void step(PyObject* x, bool product) {
        long long v;
        if (small_int_value(x, v)) {
            if (integer_step(v, product)) return;
        } else if (PyFloat_CheckExact(x)) {
            if (real_step(PyFloat_AS_DOUBLE(x), product)) return;
        }
        step_object(x, product);
    }
};

// math.isnan(x), asked as NANSUM and NANPROD ask it.
bool isnan_argument(PyObject* x) {
    long long v;
    if (small_int_value(x, v)) return false;
    if (PyFloat_CheckExact(x)) return std::isnan(PyFloat_AS_DOUBLE(x));
    return truthy(import_attr("math", "isnan")(nb::handle(x)));
}

// SUM, PRODUCT: the plain left-to-right `+` from 0 (`*` from 1), not the
// built-in sum's compensated addition.
NVX_DEF_TEMPLATE((bool Product), (Product), accumulate_row, T::int_dec, (args, T::int_dec, nvx::star)) {
    Running r(Product ? 1 : 0);
    Rest values(args);
    for (size_t i = 0; i < values.size(); ++i) Product ? r.multiply(values[i].ptr()) : r.add(values[i].ptr());
    return r.value();
}

// NANSUM, NANPROD: a NaN counts as the integer 0 (1).
NVX_DEF_TEMPLATE((bool Product), (Product), accumulate_nan_row, T::int_dec, (args, T::int_dec, nvx::star)) {
    Running r(Product ? 1 : 0);
    nb::object neutral = nb::int_(Product ? 1 : 0);
    Rest values(args);
    for (size_t i = 0; i < values.size(); ++i) {
        PyObject* x = values[i].ptr();
        if (isnan_argument(x)) x = neutral.ptr();
        Product ? r.multiply(x) : r.add(x);
    }
    return r.value();
}

// Python's float ** 2: the C library's pow (the call is kept, so the compiler
// cannot make it x * x), a finite result or an infinite input; nothing for an
// overflow, which Python raises.
std::optional<double> float_square(double x) {
    static volatile double two = 2.0;
    double p = std::pow(std::fabs(x), two);
    if (std::isfinite(p) || !std::isfinite(x)) return p;
    return std::nullopt;
}

bool int_power_of(PyObject* x) {
    return PyLong_Check(x) && Py_TYPE(x)->tp_as_number->nb_power == PyLong_Type.tp_as_number->nb_power;
}

// SUMSQ: the sum of x ** 2 from the integer 0; a square too large to compute
// is refused before it is computed.
NVX_DEF(sumsq_row, T::int_dec, (args, T::int_dec, nvx::star)) {
    Running r(0);
    nb::object two = nb::int_(2);
    Rest values(args);
    for (size_t i = 0; i < values.size(); ++i) {
        PyObject* x = values[i].ptr();
        long long v;
        if (small_int_value(x, v) && v > -3037000499LL && v < 3037000499LL) {  // v * v fits int64
            r.add(v * v);
            continue;
        }
        if (PyFloat_CheckExact(x)) {
            if (std::optional<double> p = float_square(PyFloat_AS_DOUBLE(x))) {
                r.add(*p);
                continue;
            }
        } else if (int_power_of(x)) {
            limit_int_bits(2.0 * int_log2(x));
        }
        nb::object term = checked(PyNumber_Power(x, two.ptr(), Py_None));
        r.add(term.ptr());
    }
    return r.value();
}

// The size in bits of n! for an int that math.factorial computes; nothing for
// values it refuses itself (negative, beyond a C long).
std::optional<double> factorial_bits(nb::handle n) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow || v < 0) return std::nullopt;
    return std::lgamma(static_cast<double>(v) + 1.0) / std::log(2.0);
}

// math.factorial(x), refused before it is computed when the result, or the
// running product it joins, would be too large.
nb::object bounded_factorial(nb::handle factorial, PyObject* x, double& product_bits) {
    nb::object n = nb::borrow(x);
    if (!PyLong_Check(x) && !PyFloat_Check(x) && PyIndex_Check(x))
        n = checked(PyNumber_Index(x));  // as factorial reads it
    if (PyLong_Check(n.ptr())) {
        if (std::optional<double> bits = factorial_bits(n)) {
            limit_int_bits(*bits);
            limit_int_bits(product_bits + *bits);
            product_bits += *bits;
        }
    }
    return factorial(n);
}

// MULTINOMIAL: (a1 + ... + an)! / (a1! * ... * an!) by true division.
NVX_DEF(multinomial_row, T::int_dec, (args, T::int_dec, nvx::star)) {
    Rest values(args);
    // When every value is a count, the largest factorial, that of their sum, is
    // known first: refused then, before any factorial is computed.
    long long total = 0;
    bool counts = true;
    for (size_t i = 0; i < values.size() && counts; ++i) {
        PyObject* x = values[i].ptr();
        int overflow = 0;
        long long v = PyLong_Check(x) ? PyLong_AsLongLongAndOverflow(x, &overflow) : -1;
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        counts = !overflow && v >= 0 && !__builtin_add_overflow(total, v, &total);
    }
    if (counts) limit_int_bits(std::lgamma(static_cast<double>(total) + 1.0) / std::log(2.0));

    nb::handle factorial = library_function<"math", "factorial">();
    Running sums(0);
    nb::object fact_mult = nb::int_(1);
    double product_bits = 0.0;
    for (size_t i = 0; i < values.size(); ++i) {
        PyObject* x = values[i].ptr();
        sums.add(x);
        nb::object f = bounded_factorial(factorial, x, product_bits);
        fact_mult = checked(PyNumber_Multiply(fact_mult.ptr(), f.ptr()));
    }
    double total_bits = 0.0;
    nb::object numerator = bounded_factorial(factorial, sums.value().ptr(), total_bits);
    return checked(PyNumber_TrueDivide(numerator.ptr(), fact_mult.ptr()));
}

// MEDIAN: statistics.median of the values, NaN left out: NaN has no place in
// the ordering, so with it the result depended on the order of the values.
// Values that are all NaN have no median but NaN: the first of them.
NVX_DEF(median_row, T::int_dec, (args, T::int_dec, nvx::star)) {
    Rest given(args);
    nb::list values;
    nb::object first_nan;
    for (size_t i = 0; i < given.size(); ++i) {
        nb::handle x = given[i];
        if (is_nan_value(x.ptr())) {
            if (!first_nan) first_nan = nb::borrow(x);
        } else {
            values.append(x);
        }
    }
    if (first_nan && nb::len(values) == 0) return first_nan;
    return import_attr("statistics", "median")(values);
}

// The five operators: C++ for two exact ints (while int64 holds the result)
// and for two exact floats, Python's operator for everything else, so its
// results and errors (ZeroDivisionError, TypeError) stay the interpreter's.
enum class Op { subtract, multiply, divide, add, remainder };

std::optional<long long> int_result(Op op, long long x, long long y) {
    long long r;
    switch (op) {
    case Op::subtract:
        if (__builtin_sub_overflow(x, y, &r)) return std::nullopt;
        return r;
    case Op::multiply:
        if (__builtin_mul_overflow(x, y, &r)) return std::nullopt;
        return r;
    case Op::add:
        if (__builtin_add_overflow(x, y, &r)) return std::nullopt;
        return r;
    case Op::remainder:
        if (y == 0 || (x == LLONG_MIN && y == -1)) return std::nullopt;
        r = x % y;
        if (r != 0 && ((r < 0) != (y < 0))) r += y;  // the sign of the divisor
        return r;
    default: return std::nullopt;
    }
}

std::optional<double> float_result(Op op, double x, double y) {
    switch (op) {
    case Op::subtract: return x - y;
    case Op::multiply: return x * y;
    case Op::add: return x + y;
    case Op::divide:
        if (y == 0.0) return std::nullopt;
        return x / y;
    case Op::remainder: {
        if (y == 0.0) return std::nullopt;
        double mod = std::fmod(x, y);  // CPython's float %: fmod, then the sign of the divisor
        if (mod != 0.0) {
            if ((y < 0) != (mod < 0)) mod += y;
        } else {
            mod = std::copysign(0.0, y);
        }
        return mod;
    }
    }
    return std::nullopt;
}

NVX_DEF_TEMPLATE((Op O), (O), operator_row, T::int_dec, (n1, T::int_dec), (n2, T::int_dec)) {
    PyObject* x = n1.ptr();
    PyObject* y = n2.ptr();
    long long i, j;
    if (int64_value(x, i) && int64_value(y, j)) {
        if constexpr (O == Op::divide) {
            // Both exactly doubles: one division is the correctly rounded quotient Python gives.
            constexpr long long exact = 1LL << 53;
            if (j != 0 && i >= -exact && i <= exact && j >= -exact && j <= exact)
                return checked(PyFloat_FromDouble(static_cast<double>(i) / static_cast<double>(j)));
        } else if (std::optional<long long> r = int_result(O, i, j)) {
            return checked(PyLong_FromLongLong(*r));
        }
    } else if (PyFloat_CheckExact(x) && PyFloat_CheckExact(y)) {
        if (std::optional<double> r = float_result(O, PyFloat_AS_DOUBLE(x), PyFloat_AS_DOUBLE(y)))
            return checked(PyFloat_FromDouble(*r));
    }
    switch (O) {
    case Op::subtract: return checked(PyNumber_Subtract(x, y));
    case Op::multiply: return checked(PyNumber_Multiply(x, y));
    case Op::divide: return checked(PyNumber_TrueDivide(x, y));
    case Op::add: return checked(PyNumber_Add(x, y));
    default: return checked(PyNumber_Remainder(x, y));
    }
}

// GCD, LCM: math.gcd / math.lcm; exact int64 values in C++.
NVX_DEF_TEMPLATE((bool Lcm), (Lcm), gcd_row, T::integer, (n1, T::integer), (n2, T::integer)) {
    long long x, y;
    if (int64_value(n1.ptr(), x) && int64_value(n2.ptr(), y)) {
        uint64_t g = gcd64(magnitude(x), magnitude(y));
        if constexpr (!Lcm) {
            return checked(PyLong_FromUnsignedLongLong(g));
        } else {
            uint64_t l = 0;
            if (g == 0 || !__builtin_mul_overflow(magnitude(x) / g, magnitude(y), &l))
                return checked(PyLong_FromUnsignedLongLong(l));
        }
    }
    if constexpr (Lcm) return library_function<"math", "lcm">()(n1, n2);
    else return library_function<"math", "gcd">()(n1, n2);
}

// HYPOT: math.hypot always; its algorithm is CPython's own, not the C library's.
NVX_DEF_BORROWED(hypot_row, T::int_dec, (n1, T::int_dec), (n2, T::int_dec)) {
    PyObject* const args[] = {n1.ptr(), n2.ptr()};
    return checked(PyObject_Vectorcall(library_function<"math", "hypot">().ptr(), args, 2, nullptr));
}

// HEAVISIDE: 0 below zero, n2 at zero, 1 above; a value for which no
// comparison holds (NaN) stays NaN: n1 itself.
NVX_DEF(heaviside_row, T::int_dec, (n1, T::int_dec), (n2, T::int_dec)) {
    nb::object zero = nb::int_(0);
    if (compare(n1.ptr(), zero.ptr(), Py_LT)) return nb::int_(0);
    if (compare(n1.ptr(), zero.ptr(), Py_EQ)) return nb::borrow(n2);
    if (compare(n1.ptr(), zero.ptr(), Py_GT)) return nb::int_(1);
    return nb::borrow(n1.ptr());
}

// BASE: the binary or upper-case hexadecimal digits of int(number).
NVX_DEF(base_row, T::text, (number, T::integer), (radix, T::integer), (min_length, "", nvx::none_value)) {
    if (!min_length.is_none()) raise(PyExc_NotImplementedError, "min_length is not supported");
    nb::object two = nb::int_(2), sixteen = nb::int_(16);
    int base;
    if (compare(radix.ptr(), two.ptr(), Py_EQ)) base = 2;
    else if (compare(radix.ptr(), sixteen.ptr(), Py_EQ)) base = 16;
    else raise(PyExc_NotImplementedError, "Only binary and hex (2 and 16) radix is supported");
    number = checked(PyNumber_Long(number.ptr()));
    nb::object digits = checked(PyNumber_ToBase(number.ptr(), base));
    digits = digits.attr("replace")(base == 2 ? "0b" : "0x", "");
    return base == 2 ? digits : digits.attr("upper")();
}

// DECIMAL: int(t, radix), the int type's own conversion and messages.
NVX_DEF(decimal_row, T::integer, (t, T::text), (radix, T::integer)) {
    return checked(
        PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyLong_Type), t.ptr(), radix.ptr(), nullptr));
}

NVX_DEF(rand_row, T::int_dec) { return import_attr("random", "uniform")(0, 1); }

// RANDBETWEEN: a random integer between the bounds, given in either order
// (an integer as the row promises, not an unrounded float).
NVX_DEF(randbetween_row, T::int_dec, (bottom, T::int_dec), (top, T::int_dec)) {
    nb::object low = nb::borrow(bottom), high = nb::borrow(top);
    if (compare(high.ptr(), low.ptr(), Py_LT)) std::swap(low, high);
    nb::object first = math_row_body<"ceil">(low);
    nb::object last = math_row_body<"floor">(high);
    return import_attr("random", "randint")(first, last);
}

// ISEVEN, ISODD: the remainder of n by 2 compared with 0; a NaN remainder is
// neither even nor odd.
NVX_DEF_TEMPLATE((bool Odd), (Odd), parity_row, T::boolean, (n, T::integer)) {
    long long v;
    if (int64_value(n.ptr(), v)) return to_bool((v % 2 != 0) == Odd);
    if (PyFloat_CheckExact(n.ptr())) {
        double r = std::fmod(PyFloat_AS_DOUBLE(n.ptr()), 2.0);  // zero exactly when Python's n.ptr() % 2 is
        return to_bool(Odd ? (r != 0.0 && !std::isnan(r)) : r == 0.0);
    }
    nb::object two = nb::int_(2), zero = nb::int_(0);
    nb::object r = checked(PyNumber_Remainder(n.ptr(), two.ptr()));
    if constexpr (!Odd) {
        return checked(PyObject_RichCompare(r.ptr(), zero.ptr(), Py_EQ));
    } else {
        nb::object unequal = checked(PyObject_RichCompare(r.ptr(), zero.ptr(), Py_NE));
        nb::object not_nan = checked(PyObject_RichCompare(r.ptr(), r.ptr(), Py_EQ));
        return checked(PyNumber_And(unequal.ptr(), not_nan.ptr()));
    }
}

// VALUE, FLOAT: float(t).
NVX_DEF(float_row, T::int_dec, (t, T::text)) { return checked(PyNumber_Float(t.ptr())); }

bool ascii_digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }

// A number written plainly: an optional sign, decimal digits (or digits
// grouped by "," in threes), an optional fraction and an optional exponent,
// with no blanks.
bool number_text(PyObject* s) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    auto at = [&](Py_ssize_t i) -> Py_UCS4 { return i < n ? PyUnicode_READ(kind, data, i) : 0; };
    auto digits = [&](Py_ssize_t& i) {
        Py_ssize_t start = i;
        while (ascii_digit(at(i))) ++i;
        return i - start;
    };
    Py_ssize_t i = 0;
    if (at(i) == '+' || at(i) == '-') ++i;
    Py_ssize_t lead = digits(i);
    if (lead == 0) return false;
    if (at(i) == ',') {
        if (lead > 3) return false;
        while (at(i) == ',') {
            ++i;
            if (digits(i) != 3) return false;
        }
    }
    if (at(i) == '.') {
        ++i;
        if (digits(i) == 0) return false;
    }
    if (at(i) == 'e' || at(i) == 'E') {
        ++i;
        if (at(i) == '+' || at(i) == '-') ++i;
        if (digits(i) == 0) return false;
    }
    return i == n;
}

// ISNUMBER: a finite int, float or NumPy number (a bool is not one), or a
// text that writes a number plainly.
bool is_number(PyObject* x) {
    if (PyBool_Check(x)) return false;
    if (PyLong_Check(x)) return true;
    if (PyFloat_Check(x)) return std::isfinite(PyFloat_AS_DOUBLE(x));
    if (PyUnicode_Check(x)) return number_text(x);
    if (x == Py_None) return false;
    if (nb::object numpy = loaded_module("numpy")) {
        if (is_instance(x, numpy, "integer")) return true;
        if (is_instance(x, numpy, "floating")) {
            return std::isfinite(float_value(x));
        }
    }
    return false;
}

NVX_DEF(isnumber_row, T::boolean, (x, T::any)) { return to_bool(is_number(x.ptr())); }

// N: 1 or 0 for a bool, the number (an int when whole), the day serial of a
// "%Y-%m-%d %H:%M:%S" text counted from 1900-01-01 as day 2, else None.
NVX_DEF(n_row, T::any, (x, T::any)) {
    if (x.ptr() == Py_True) return nb::int_(1);
    if (x.ptr() == Py_False) return nb::int_(0);
    nb::object number = or_else<nb::object>(nb::object(), [&] {
        double d;
        if (PyFloat_CheckExact(x.ptr())) {
            d = PyFloat_AS_DOUBLE(x.ptr());
        } else {
            nb::object f = checked(PyNumber_Float(x.ptr()));
            d = PyFloat_AS_DOUBLE(f.ptr());  // PyNumber_Float gives a float
        }
        nb::object whole = checked(PyLong_FromDouble(d));  // int(): ValueError for NaN, OverflowError for infinities
        return std::trunc(d) == d ? whole : checked(PyFloat_FromDouble(d));
    });
    if (number) return number;
    return or_else<nb::object>(nb::none(), [&] {
        nb::object datetime = global("datetime");
        nb::object parsed = datetime.attr("strptime")(nb::handle(x.ptr()), "%Y-%m-%d %H:%M:%S");
        nb::object delta = checked(PyNumber_Subtract(parsed.ptr(), datetime(1900, 1, 1, 0, 0, 0).ptr()));
        nb::object two = nb::int_(2);
        return checked(PyNumber_Add(delta.attr("days").ptr(), two.ptr()));
    });
}

// REPLACE_EMPTY_NUM: r where n is empty (None, NaN, pd.NA, NaT), else n; both unchanged.
NVX_DEF(replace_empty_row, T::int_dec, (n, T::int_dec_none), (r, T::int_dec)) {
    if (n.is_none() || is_nan_value(n.ptr())) return nb::borrow(r);
    // pd.NA and NaT are empty too, as the twin finds them in a column
    if (!PyLong_CheckExact(n.ptr()) && !PyFloat_CheckExact(n.ptr()) && Missing()(n.ptr())) return nb::borrow(r);
    return nb::borrow(n);
}

NVX_DEF(create_indices_row, T::integer) { return nb::int_(0); }

// --- the twins of these formulas ---------------------------------------------

// The array module of a two-operand twin: CuPy when either operand is a GPU column.
nb::object array_module_of(nb::handle col1, nb::handle col2) {
    nb::object xp = array_module(col1);
    if (xp.ptr() != import_module("numpy").ptr()) return xp;
    return array_module(col2);
}

// SUBTRACT .. HEAVISIDE but DIVIDE, GCD and LCM: the ufunc in double precision.
NVX_DEF_TEMPLATE((const char* Routine), (Routine), float_ufunc_twin, "", (engine), (row_count), (col1), (col2)) {
    col2 = by_position(col1, col2);
    return array_module_of(col1, col2).attr(Routine)(col1, col2, "dtype"_a = "float");
}
constexpr char kSubtract[] = "subtract", kMultiply[] = "multiply", kAdd[] = "add", kRemainder[] = "remainder",
               kHypot[] = "hypot", kHeaviside[] = "heaviside";

// DIVIDE: float64 and int64 operands divided here in double precision, as the
// ufunc with dtype="float" casts and divides them (one correctly rounded
// quotient); a pass that raises a floating-point flag (a zero divisor, an
// overflow) and every other operand go to the ufunc, for its values and warnings.
NVX_DEF(divide_twin, "", (engine), (row_count), (col1), (col2)) {
    col2 = by_position(col1, col2);
    BinaryLoops loops{[](double x, double y) { return x / y; },
                      [](int64_t x, int64_t y) { return static_cast<double>(x) / static_cast<double>(y); }, nullptr};
    if (std::optional<nb::object> r = binary(col1, col2, loops, {"DIVIDE"})) return *r;
    return array_module_of(col1, col2).attr("divide")(col1, col2, "dtype"_a = "float");
}

// SUM, NANSUM, PRODUCT, NANPROD: each argument made a float column by the
// class's get_column (a NumPy scalar or 0-d array widened like the number it
// holds), reduced across the arguments by position.
nb::object typed_columns(nb::handle engine, nb::handle row_count, Rest values) {
    nb::object cls = global("WrangleC2");
    nb::object pdx = cls.attr("get_pdx")(engine);
    nb::object numpy = import_module("numpy");
    nb::list columns;
    for (size_t i = 0; i < values.size(); ++i) {
        nb::object value = nb::borrow(values[i]);
        if (is_instance(value.ptr(), numpy, "generic") ||
            (is_instance(value.ptr(), numpy, "ndarray") && nb::cast<int>(value.attr("ndim")) == 0))
            value = value.attr("item")();
        columns.append(cls.attr("get_column")(pdx, row_count, "float", value));
    }
    return columns;
}

constexpr char kSum[] = "sum", kNansum[] = "nansum", kProd[] = "prod", kNanprod[] = "nanprod";
NVX_DEF_TEMPLATE((Fold F, const char* Routine), (F, Routine), reduce_twin, "", (engine), (row_count),
                 (col, "", nvx::star)) {
    nb::object columns = typed_columns(engine, row_count, Rest(col));
    if (std::optional<nb::object> r = fold_columns<F>(columns)) return *r;
    return import_attr("numpy", Routine)(columns, "axis"_a = 0, "dtype"_a = "float");
}

// A float operand of GCD or LCM: a float value, or a column of a float type.
bool float_operand_of(nb::handle v) {
    if (PyFloat_Check(v.ptr())) return true;
    nb::object dtype = getattr_or(v, "dtype", nb::none());
    if (dtype.is_none()) return false;
    nb::object kind = getattr_or(dtype, "kind", nb::none());
    return PyUnicode_Check(kind.ptr()) && utf8(kind) == "f";
}

// GCD, LCM: NumPy's gcd/lcm in its default integer type; int64 and bool
// columns in C++ on the magnitudes, other integer operands by gcd_ints; a
// result beyond int64 raises OverflowError naming the formula. A float operand
// is refused with the row form's TypeError (math.gcd takes integers only).
NVX_DEF_TEMPLATE((bool Lcm), (Lcm), gcd_twin, "", (engine), (row_count), (col1), (col2)) {
    col2 = by_position(col1, col2);
    nb::object xp = array_module_of(col1, col2);
    if (xp.ptr() == import_module("numpy").ptr()) {
        if (float_operand_of(col1) || float_operand_of(col2))
            raise(PyExc_TypeError, "'float' object cannot be interpreted as an integer");
        BinaryLoops loops{
            nullptr,  // floats: refused above
            [](int64_t x, int64_t y, Report& r) -> int64_t {
                uint64_t g = gcd64(magnitude(x), magnitude(y)), v = g;
                if (Lcm && g != 0 && __builtin_mul_overflow(magnitude(x) / g, magnitude(y), &v)) v = UINT64_MAX;
                if (v > static_cast<uint64_t>(INT64_MAX)) {
                    r.overflow = true;
                    return 0;
                }
                return static_cast<int64_t>(v);
            },
            [](bool x, bool y) -> int64_t { return Lcm ? (x && y) : (x || y); },
        };
        if (std::optional<nb::object> r = binary(col1, col2, loops, {Lcm ? "LCM" : "GCD"})) return *r;
        if (std::optional<nb::object> r = gcd_ints<Lcm>(col1, col2)) return *r;
    }
    return xp.attr(Lcm ? "lcm" : "gcd")(col1, col2, "dtype"_a = "int");
}

// ISEVEN, ISODD: the operators of the column itself; ISODD leaves NaN out.
NVX_DEF_TEMPLATE((bool Odd), (Odd), parity_twin, "", (engine), (row_count), (col)) {
    // pandas' nullable floats make the NaN of inf % 2 a missing entry: an infinity
    // is neither even nor odd (False), only a missing entry stays missing.
    if (nb::object dtype = getattr_or(col, "dtype", nb::none());
        !dtype.is_none() && has_attr(col, "mask") && masked_number_dtype(dtype, "f")) {
        nb::object plain = parity_twin_body<Odd>(engine, row_count, col.attr("astype")("float64"));
        return plain.attr("astype")("boolean").attr("mask")(col.attr("isna")());
    }
    if (std::optional<NumericColumn> c = numeric_column(col); c && !c->scalar) {
        UnaryLoops loops{
            // Exactly when NumPy's remainder by 2 is zero; an infinity, whose remainder NumPy
            // warns about, is left to the operators.
            [](double v, Report& report) {
                if (std::isinf(v)) report.to_numpy = true;
                const double m = std::fabs(v);
                // From 2**53 on every double is an even integer; below it, v is even when v / 2
                // (exact) is whole. NaN is neither; it never reaches the conversion (no flag).
                const bool big = std::isgreaterequal(m, 9007199254740992.0);
                const double half = big || std::isnan(m) ? 0.0 : m * 0.5;
                const bool even = big || static_cast<double>(static_cast<int64_t>(half)) == half;
                return !std::isnan(v) && even != Odd;
            },
            [](int64_t v) { return (v % 2 != 0) == Odd; },
            [](bool v) { return v == Odd; },
        };
        if (std::optional<nb::object> r = unary(*c, loops)) return *r;
    }
    nb::object two = nb::int_(2), zero = nb::int_(0);
    nb::object r = checked(PyNumber_Remainder(col.ptr(), two.ptr()));
    if constexpr (!Odd) {
        return checked(PyObject_RichCompare(r.ptr(), zero.ptr(), Py_EQ));
    } else {
        nb::object unequal = checked(PyObject_RichCompare(r.ptr(), zero.ptr(), Py_NE));
        nb::object not_nan = checked(PyObject_RichCompare(r.ptr(), r.ptr(), Py_EQ));
        return checked(PyNumber_And(unequal.ptr(), not_nan.ptr()));
    }
}

// VALUE, FLOAT: the column as an array of the array module, then astype(float).
// A Series of a NumPy dtype gives its own array: np.array's copy would only
// be copied again.
NVX_DEF(float_twin, "", (engine), (row_count), (col)) {
    nb::object xp = array_module(col);
    nb::object values;
    if (nb::object pandas = loaded_module("pandas");
        pandas && Py_TYPE(col.ptr()) == reinterpret_cast<PyTypeObject*>(pandas.attr("Series").ptr()) &&
        xp.ptr() == import_module("numpy").ptr() && is_instance(col.attr("dtype").ptr(), xp, "dtype"))
        values = col.attr("to_numpy")();
    else if (is_instance(col.ptr(), xp, "ndarray")) values = nb::borrow(col);
    else values = xp.attr("array")(col);
    return values.attr("astype")(import_attr("builtins", "float"));
}

// ISNUMBER, column-wise by the row-wise rule: a bool array with one element
// per element of the column (a single text gives one element, as a character
// array of it has).
NVX_DEF(isnumber_twin, "", (engine), (row_count), (col)) {
    if (std::optional<NumericColumn> c = numeric_column(col); c && !c->scalar) {
        UnaryLoops loops{[](double v) { return static_cast<bool>(std::isfinite(v)); }, [](int64_t) { return true; },
                         [](bool) { return false; }};
        if (std::optional<nb::object> r = unary(*c, loops, {"ISNUMBER", true})) return *r;
    }
    nb::object numpy = import_module("numpy");
    nb::object values = PyUnicode_Check(col.ptr()) ? numpy.attr("array")(nb::make_tuple(col), "dtype"_a = "object")
                                                   : numpy.attr("asarray")(col);
    std::string kind = utf8(values.attr("dtype").attr("kind"));
    nb::object shape = values.attr("shape");
    if (kind == "i" || kind == "u") return numpy.attr("ones")(shape, "dtype"_a = "bool");
    if (kind == "f") return numpy.attr("asarray")(numpy.attr("isfinite")(values));  // a 0-d array stays one
    if (kind != "O" && kind != "U" && kind != "S") return numpy.attr("zeros")(shape, "dtype"_a = "bool");
    nb::object items = values.attr("astype")("object").attr("ravel")().attr("tolist")();
    if (!PyList_CheckExact(items.ptr())) raise(PyExc_TypeError, "tolist() did not give a list");
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    NewArray out = new_array("|b1", n);
    bool* o = reinterpret_cast<bool*>(out.data);
    SignalCheck signals;
    for (Py_ssize_t i = 0; i < n; ++i) {
        signals.tick();
        o[i] = is_number(PyList_GET_ITEM(items.ptr(), i));
    }
    return out.array.attr("reshape")(shape);
}

// REPLACE_EMPTY_NUM: None and NaN become r, nothing else (infinities stay).
NVX_DEF(replace_empty_twin, "", (engine), (row_count), (col), (r)) {
    if (col.is_none()) return nb::borrow(r);
    nb::object xp = array_module(col);
    long long ri;
    std::optional<double> rd;
    if (PyFloat_CheckExact(r.ptr())) rd = PyFloat_AS_DOUBLE(r.ptr());
    else if (small_int_value(r.ptr(), ri)) rd = static_cast<double>(ri);  // as NumPy stores it in a float array
    if (std::optional<NumericColumn> c = numeric_column(col); rd && c && !c->scalar) {
        const double with = *rd;
        UnaryLoops loops{[with](double v) { return std::isnan(v) ? with : v; }, [](int64_t v) { return v; },
                         [](bool v) { return v; }};
        if (std::optional<nb::object> out = unary(*c, loops, {"REPLACE_EMPTY_NUM", true})) return *out;
    }
    double inf = std::numeric_limits<double>::infinity();
    nb::object out = xp.attr("nan_to_num")(col, true, r, "posinf"_a = inf, "neginf"_a = -inf);
    if (is_instance(out.ptr(), xp, "ndarray")) {
        if (utf8(out.attr("dtype").attr("kind")) != "O") return out;
        nb::object flat = out.attr("reshape")(-1);  // a view: out is nan_to_num's own copy
        // Held: a subclass's tolist() may hand out a list its own code changes while
        // the writes below run.
        nb::list items = held_items(flat.attr("tolist")());
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.ptr()); i < n; ++i) {
            PyObject* x = PyList_GET_ITEM(items.ptr(), i);
            if (x == Py_None || is_nan_value(x)) flat[nb::int_(i)] = r;
        }
        return out;
    }
    if (out.is_none() || is_nan_value(out.ptr())) return nb::borrow(r);
    return out;
}

// CREATE_INDICES: NumPy's indices((row_count, 1))[0], the row numbers in one column.
NVX_DEF(create_indices_twin, "", (engine), (row_count)) {
    nb::handle rows = row_count;
    nb::object numpy = import_module("numpy");
    long long n;
    if (int64_value(rows.ptr(), n) && n >= 0)  // the same array, without the second half of the grid
        return numpy.attr("arange")(rows, "dtype"_a = import_attr("builtins", "int")).attr("reshape")(rows, 1);
    return numpy.attr("indices")(nb::make_tuple(rows, 1)).attr("__getitem__")(0);
}

const Entry number{"!Number", W::int_dec, "The number."};

}  // namespace

void add_math(Catalogue& c) {
    c.category("MATH");

    c.row("ABS", "Returns the absolute value of a number, the number without its sign.", sheet("ABS"),
          {{"!Number", W::int_dec, "The real number of which you want the absolute value."}}, W::int_dec)
        .rowwise(abs_row)
        .twin(abs_twin);

    c.row("ACOS", "Returns the arccosine (inverse cosine) of a number, in radians, in the range 0 (zero) to pi.",
          sheet("ACOS"), {{"!Number", W::int_dec, "The cosine of the angle you want; must be from -1 to 1."}},
          W::decimal)
        .rowwise(math_row<"acos">)
        .twin(ufunc_twin<"arccos">);
    c.row("ASIN", "Returns the arcsine (inverse sine) of a number, in radians, in the range -pi/2 to pi/2.",
          sheet("ASIN"), {{"!Number", W::int_dec, "The sine of the angle you want; must be from -1 to 1."}}, W::decimal)
        .rowwise(math_row<"asin">)
        .twin(ufunc_twin<"arcsin">);
    c.row("ATAN", "Returns the arctangent (inverse tangent) of a number, in radians, in the range -pi/2 to pi/2.",
          sheet("ATAN"), {{"!Number", W::int_dec, "The tangent of the angle you want."}}, W::decimal)
        .rowwise(math_row<"atan">)
        .twin(ufunc_twin<"arctan">);
    c.row("COS", "Returns the cosine of an angle given in radians.", sheet("COS"),
          {{"!Number", W::int_dec, "The angle in radians for which you want the cosine."}}, W::decimal)
        .rowwise(math_row<"cos">)
        .twin(ufunc_twin<"cos">);
    c.row("COT", "Returns the cotangent of an angle given in radians.", sheet("COT"),
          {{"!Number", W::int_dec, "The angle in radians for which you want the cotangent."}}, W::decimal)
        .rowwise(cot_row)
        .twin(cot_twin);
    c.row("ACOT", "Returns the principal value of the arccotangent (inverse cotangent) of a number.", sheet("ACOT"),
          {{"!Number", W::int_dec, "The cotangent of the angle you want. This must be a real number."}}, W::decimal)
        .rowwise(acot_row)
        .twin(acot_twin);
    c.row("DEGREES", "Converts an angle in radians to degrees.", sheet("DEGREES"),
          {{"!Angle", W::int_dec, "The angle in radians that you want to convert."}}, W::decimal)
        .rowwise(math_row<"degrees">)
        .twin(ufunc_twin<"degrees">);
    c.row("FACT", "Returns the factorial of a number, 1*2*3*...* number.", sheet("FACT"),
          {{"!Number", W::integer,
            "The nonnegative number of which you want the factorial. If number is not an integer, it is truncated."}},
          W::integer)
        .rowwise(fact_row);
    c.row("INT", "Spreadsheet rule: rounds a number down to the nearest integer.", sheet("INT"),
          {{"!Number", W::int_dec, "The real number you want to round down to an integer."}}, W::integer)
        .rowwise(int_row)
        .twin(int_twin);
    c.row("INT2", "Host-language rule: the integer part of a number, or of a text that holds one.", sheet("INT"),
          {{"!Number", W::int_dec_text, "The number, or a text holding a number, to convert to an integer."}},
          W::integer)
        .rowwise(int2_row)
        .twin(int2_twin);
    c.row("LOG", "Returns the logarithm of a number to the base you specify.", sheet("LOG"),
          {{"!Number", W::int_dec, "The positive real number for which you want the logarithm."},
           {"Base", W::int_dec, "The base of the logarithm. If base is omitted, it is assumed to be 10."}},
          W::int_dec)
        .rowwise(log_row)
        .twin(log_twin);
    c.row("LOG2", "Returns the base-2 logarithm of a number.", array("log2"),
          {{"!Number", W::int_dec, "The positive real number for which you want the base-2 logarithm."}}, W::int_dec)
        .rowwise(math_row<"log2">)
        .twin(ufunc_twin<"log2">);
    c.row("LOG10", "Returns the base-10 logarithm of a number.", sheet("LOG10"),
          {{"!Number", W::int_dec, "The positive real number for which you want the base-10 logarithm."}}, W::int_dec)
        .rowwise(math_row<"log10">)
        .twin(ufunc_twin<"log10">);
    c.row("MOD", "Returns the remainder after number is divided by divisor. The result has the same sign as divisor.",
          sheet("MOD"),
          {{"!Number", W::int_dec, "The number for which you want to find the remainder."},
           {"!Diviser", W::int_dec, "The number by which you want to divide number."}},
          W::int_dec)
        .rowwise(mod_row)
        .twin(mod_twin);
    c.row("POWER", "Returns the result of a number raised to a power.", sheet("POWER"),
          {{"!Number", W::int_dec, "The base number."},
           {"!Power", W::int_dec, "The exponent to which the base number is raised."}},
          W::int_dec)
        .rowwise(power_row)
        .twin(power_twin);
    c.row("RADIANS", "Converts degrees to radians.", sheet("RADIANS"),
          {{"!Angle", W::int_dec, "An angle in degrees that you want to convert."}}, W::int_dec)
        .rowwise(math_row<"radians">)
        .twin(ufunc_twin<"radians">);
    c.row("AROUND", "Evenly rounds a number to the given number of decimals.", array("around"),
          {{"!Number", W::int_dec, "The number to round."}}, W::int_dec)
        .rowwise(around_row)
        .twin(around_twin);
    c.row("ROUND", "Rounds a number to a specified number of digits.", sheet("ROUND"),
          {{"!Number", W::int_dec, "The number that you want to round."},
           {"!Digits", W::integer, "The number of digits to which you want to round the number."}},
          W::int_dec)
        .rowwise(round_row)
        .twin(round_twin);
    c.row("SINH", "Returns the hyperbolic sine of a number, element by element.", array("sinh"), {number}, W::decimal)
        .rowwise(math_row<"sinh">)
        .twin(ufunc_twin<"sinh">);
    c.row("COSH", "Returns the hyperbolic cosine of a number, element by element.", array("cosh"), {number}, W::decimal)
        .rowwise(math_row<"cosh">)
        .twin(ufunc_twin<"cosh">);
    c.row("TANH", "Returns the hyperbolic tangent of a number, element by element.", array("tanh"), {number},
          W::decimal)
        .rowwise(math_row<"tanh">)
        .twin(ufunc_twin<"tanh">);
    c.row("ARCSINH", "Returns the inverse hyperbolic sine of a number, element by element.", array("arcsinh"), {number},
          W::decimal)
        .rowwise(math_row<"asinh">)
        .twin(ufunc_twin<"arcsinh">);
    c.row("ARCCOSH", "Returns the inverse hyperbolic cosine of a number, element by element.", array("arccosh"),
          {number}, W::decimal)
        .rowwise(math_row<"acosh">)
        .twin(ufunc_twin<"arccosh">);
    c.row("ARCTANH", "Returns the inverse hyperbolic tangent of a number, element by element.", array("arctanh"),
          {number}, W::decimal)
        .rowwise(math_row<"atanh">)
        .twin(ufunc_twin<"arctanh">);

    c.row("SIN", "Returns the sine of the given angle (the angle in radians).", sheet("SIN"),
          {{"!Number", W::int_dec, "The angle in radians for which you want the sine."}}, W::decimal)
        .rowwise(math_row<"sin">)
        .twin(ufunc_twin<"sin">);
    c.row("SIGN", "Returns the sign of a number: 1 if the number is positive, 0 if it is zero, -1 if it is negative.",
          sheet("SIGN"), {{"!Number", W::int_dec, "Any real number."}}, W::integer)
        .rowwise(sign_row)
        .twin(ufunc_twin<"sign">);
    c.row("SQRT", "Returns a positive square root.", sheet("SQRT"),
          {{"!Number", W::int_dec, "The number for which you want the square root."}}, W::decimal)
        .rowwise(math_row<"sqrt">)
        .twin(ufunc_twin<"sqrt">);
    c.row("TAN", "Returns the tangent of the given angle (the angle in radians).", sheet("TAN"),
          {{"!Number", W::int_dec, "The angle in radians for which you want the tangent."}}, W::decimal)
        .rowwise(math_row<"tan">)
        .twin(ufunc_twin<"tan">);
    c.row("TRUNC", "Truncates a number to an integer by removing the fractional part of the number.", sheet("TRUNC"),
          {{"!Number", W::int_dec, "The number you want to truncate."},
           {"Digits", W::integer,
            "A number specifying the precision of the truncation. The default value for digits is 0"}},
          W::int_dec)
        .rowwise(trunc_row)
        .twin(trunc_twin);
    c.row("PI", "Returns the number 3.14159265358979, the mathematical constant pi, accurate to 15 digits.",
          sheet("PI"), {}, W::decimal)
        .rowwise(pi_row)
        .twin(pi_twin);
    c.row("SUMSQ", "Returns the sum of the squares of the arguments.", sheet("SUMSQ"),
          {{"*Number", W::int_dec, "The numbers whose squares you want to sum."}}, W::int_dec)
        .rowwise(sumsq_row);
    c.row("PRODUCT", "Multiplies all the numbers given as arguments and returns the product.", sheet("PRODUCT"),
          {{"*Number", W::int_dec, "The numbers you want to multiply."}}, W::int_dec)
        .rowwise(accumulate_row<true>)
        .twin(reduce_twin<Fold::prod, kProd>);
    c.row("QUOTIENT", "Returns the integer portion of a division, the remainder discarded.", sheet("QUOTIENT"),
          {{"!Numerator", W::int_dec, "The dividend."}, {"!Denominator", W::int_dec, "The divisor."}}, W::int_dec)
        .rowwise(quotient_row)
        .twin(quotient_twin);
    c.row("SQRTPI", "Returns the square root of (number * pi).", sheet("SQRTPI"),
          {{"!Number", W::int_dec, "The number by which pi is multiplied."}}, W::int_dec)
        .rowwise(sqrtpi_row)
        .twin(sqrtpi_twin);
    c.row("CEILING",
          "Spreadsheet rule: returns number rounded up, away from zero, to the nearest multiple of significance.",
          sheet("CEILING"),
          {{"!Number", W::int_dec, "The value you want to round."},
           {"!Significance", W::decimal, "The multiple to which you want to round. Only >= 0 to <= 1 is supported."}},
          W::decimal)
        .rowwise(ceiling_row);
    c.row("CEILING2",
          "Host-language rule: returns number rounded up, away from zero, without a significance. Faster than CEILING.",
          no_link, {{"!Number", W::int_dec, "The value you want to round."}}, W::integer)
        .rowwise(ceil_row)
        .twin(ufunc_twin<"ceil">);
    c.row("FLOOR", "Spreadsheet rule: rounds number down, toward zero, to the nearest multiple of significance.",
          sheet("FLOOR"),
          {{"!Number", W::int_dec, "The numeric value you want to round."},
           {"!Significance", W::decimal, "The multiple to which you want to round. Only >= 0 to <= 1 is supported."}},
          W::decimal)
        .rowwise(floor_row);
    c.row("FLOOR2", "Host-language rule: rounds number down, toward zero, without a significance. Faster than FLOOR.",
          sheet("FLOOR"), {{"!Number", W::int_dec, "The numeric value you want to round."}}, W::int_dec)
        .rowwise(math_row<"floor">)
        .twin(ufunc_twin<"floor">);
    c.row("EXP", "Returns e raised to the power of number. The constant e equals 2.71828182845904.", sheet("EXP"),
          {{"!Number", W::int_dec, "The exponent applied to the base e."}}, W::decimal)
        .rowwise(math_row<"exp">)
        .twin(ufunc_twin<"exp">);
    c.row("LN", "Returns the natural logarithm of a number, to the base e (2.71828182845904).", sheet("LN"),
          {{"!Number", W::int_dec, "The positive real number for which you want the natural logarithm."}}, W::decimal)
        .rowwise(ln_row)
        .twin(ufunc_twin<"log">);
    c.row("MULTINOMIAL", "Returns the ratio of the factorial of a sum of values to the product of their factorials.",
          sheet("MULTINOMIAL"), {{"*Number", W::int_dec, "1 to 255 values for which you want the multinomial."}},
          W::int_dec)
        .rowwise(multinomial_row);
    c.row("BASE", "Converts a number into a text in the given radix (base). The minimum length is not supported.",
          sheet("BASE"),
          {{"!Number", W::integer, "The number that you want to convert. Must be an integer >=  0 and < 2^53."},
           {"!Radix", W::integer, "The base radix. Only binary and hex (2 and 16) radix is supported"}},
          W::text)
        .rowwise(base_row);
    c.row("DECIMAL", "Converts a text representation of a number in a given base into a decimal number.",
          sheet("DECIMAL"),
          {{"!Text", W::text, "The text of the number to convert."},
           {"!Radix", W::integer, "The base radix of the number."}},
          W::integer)
        .rowwise(decimal_row);
    c.row("RAND", "Returns an evenly distributed random real number greater than or equal to 0 and less than 1.",
          sheet("RAND"), {}, W::decimal)
        .rowwise(rand_row);
    c.row("RANDBETWEEN", "Returns a random integer number between the numbers you specify.", sheet("RANDBETWEEN"),
          {{"!Bottom", W::decimal, "The smallest integer that may be returned."},
           {"!Top", W::decimal, "The largest integer that may be returned."}},
          W::decimal)
        .rowwise(randbetween_row);
    c.row("MEDIAN", "Returns the median of the given numbers, the number in the middle of the set.", sheet("MEDIAN"),
          {{"*Number", W::int_dec, "The numbers for which you want the median."}}, W::int_dec)
        .rowwise(median_row);
    c.row("ISEVEN", "Returns TRUE if number is even, or FALSE if number is odd.", sheet("ISEVEN"),
          {{"!Number", W::integer, "The value to test."}}, W::boolean)
        .rowwise(parity_row<false>)
        .twin(parity_twin<false>);
    c.row("ISODD", "Returns TRUE if number is odd, or FALSE if number is even.", sheet("ISODD"),
          {{"!Number", W::integer, "The value to test."}}, W::boolean)
        .rowwise(parity_row<true>)
        .twin(parity_twin<true>);

    c.row("VALUE", "Converts a text that represents a number to a number.", sheet("VALUE"),
          {{"!Text", W::text, "The text you want to convert."}}, W::decimal)
        .rowwise(float_row)
        .twin(float_twin);
    c.row("FLOAT", "Host-language rule: converts a text that holds a decimal number to that number.", no_link,
          {{"!Text", W::text, "The text you want to convert."}}, W::decimal)
        .rowwise(float_row)
        .twin(float_twin);
    c.row("ISNUMBER", "Returns TRUE if the value is a number, FALSE otherwise.", no_link,
          {{"!Number", W::any, "The value you want to test."}}, W::boolean)
        .rowwise(isnumber_row)
        .twin(isnumber_twin);
    c.row("SUM", "Adds all the values given as arguments.", array("sum"),
          {{"*Number", W::int_dec, "The numbers you want to add."}}, W::int_dec)
        .rowwise(accumulate_row<false>)
        .twin(reduce_twin<Fold::sum, kSum>);
    c.row("NANSUM", "Adds all the values given, treating a not-a-number value as zero.", array("nansum"),
          {{"*Number", W::int_dec, "The numbers you want to add."}}, W::int_dec)
        .rowwise(accumulate_nan_row<false>)
        .twin(reduce_twin<Fold::nansum, kNansum>);
    c.row("NANPROD", "Multiplies all the values given, treating a not-a-number value as one.", array("nanprod"),
          {{"*Number", W::int_dec, "The numbers you want to multiply."}}, W::int_dec)
        .rowwise(accumulate_nan_row<true>)
        .twin(reduce_twin<Fold::nanprod, kNanprod>);
    c.row("CBRT", "Returns the cube root of a number, element by element.", array("cbrt"), {number}, W::int_dec)
        .rowwise(cbrt_row)
        .twin(ufunc_twin<"cbrt">);
    c.row("SQUARE", "Returns the square of a number, element by element.", array("square"), {number}, W::int_dec)
        .rowwise(square_row)
        .twin(square_twin);
    c.row("NEGATIVE", "Returns the number with its sign reversed, element by element.", array("negative"), {number},
          W::int_dec)
        .rowwise(negative_row)
        .twin(negative_twin);
    c.row("N",
          "Returns a value converted to a number. Takes booleans, integers, decimals and date-times written "
          "yyyy-mm-dd hh:mm:ss.",
          sheet("N"), {{"!Value", W::any, "The value you want converted."}}, W::any)
        .rowwise(n_row);
    c.row("REPLACE_EMPTY_NUM",
          "Returns the number, or the replacement number where the number is empty. Not for texts.", no_link,
          {{"!Number", W::int_dec, "The number that may be empty."},
           {"!Replace With", W::int_dec, "The number to use where the number is empty."}},
          W::decimal)
        .rowwise(replace_empty_row)
        .twin(replace_empty_twin);
    c.row("FIX", "Rounds a number towards zero to the nearest whole number, given as a decimal.", array("fix"),
          {number}, W::int_dec)
        .rowwise(math_row<"trunc">)
        .twin(fix_twin);

    const Entry first{"!Number1", W::int_dec, "The first number."};
    const Entry second{"!Number2", W::int_dec, "The second number."};
    const Entry first_int{"!Number1", W::integer, "The first number."};
    const Entry second_int{"!Number2", W::integer, "The second number."};
    c.row("SUBTRACT", "Subtracts the second number from the first, element by element. The operator - does the same.",
          array("subtract"), {first, second}, W::int_dec)
        .rowwise(operator_row<Op::subtract>)
        .twin(float_ufunc_twin<kSubtract>);
    c.row("MULTIPLY", "Multiplies the two numbers, element by element. The operator * does the same.",
          array("multiply"), {first, second}, W::int_dec)
        .rowwise(operator_row<Op::multiply>)
        .twin(float_ufunc_twin<kMultiply>);
    c.row("DIVIDE", "Divides the first number by the second, element by element. The operator / does the same.",
          array("divide"), {first, second}, W::int_dec)
        .rowwise(operator_row<Op::divide>)
        .twin(divide_twin);
    c.row("GCD", "Returns the greatest common divisor of the absolute values of two integers.", array("gcd"),
          {first_int, second_int}, W::integer)
        .rowwise(gcd_row<false>)
        .twin(gcd_twin<false>);
    c.row("LCM", "Returns the lowest common multiple of the absolute values of two integers.", array("lcm"),
          {first_int, second_int}, W::integer)
        .rowwise(gcd_row<true>)
        .twin(gcd_twin<true>);
    c.row("ADD", "Adds the two numbers, element by element. The operator + does the same.", array("add"),
          {first_int, second_int}, W::int_dec)
        .rowwise(operator_row<Op::add>)
        .twin(float_ufunc_twin<kAdd>);
    c.row("REMAINDER",
          "Returns the remainder of the first number divided by the second, element by element; 0 for integers "
          "divided by zero. The operator % does the same.",
          array("remainder"), {first_int, second_int}, W::int_dec)
        .rowwise(operator_row<Op::remainder>)
        .twin(float_ufunc_twin<kRemainder>);
    c.row("HYPOT", "Returns the hypotenuse of a right triangle whose two legs are the numbers.", array("hypot"),
          {first_int, second_int}, W::int_dec)
        .rowwise(hypot_row)
        .twin(float_ufunc_twin<kHypot>);
    c.row("HEAVISIDE",
          "Returns the Heaviside step of the first number: 0 below zero, the second number at zero, 1 above.",
          array("heaviside"), {first_int, second_int}, W::int_dec)
        .rowwise(heaviside_row)
        .twin(float_ufunc_twin<kHeaviside>);
    c.row("CREATE_INDICES", "Returns the index values 0, 1, 2 and so on of a grid, along each axis.", array("indices"),
          {}, W::grid)
        .rowwise(create_indices_row)
        .twin(create_indices_twin);
}

}  // namespace nvx::wrangle2
