// The "STATISTICS" rows of the catalogue, each followed by its function.
#include "preparation/wrangle2/wrangle2.hpp"

#include <cmath>
#include <string>

namespace nvx::wrangle2 {

namespace {

const Entry value{"*Value", W::int_dec, ""};
const Entry value_bool{"*Value", W::int_dec_bool, ""};
const Entry value1{"!Value 1", W::int_dec, ""};
const Entry value2{"Value 2", W::int_dec, ""};
const Entry k_integer_largest{"!K", W::integer, "The position, counted from the largest value, of the value to return."};
const Entry k_integer_smallest{"!K", W::integer,
                               "The position, counted from the smallest value, of the value to return."};
const Entry k_inclusive{"!K", W::decimal, "The percentile value in the range 0..1, inclusive."};
const Entry k_plain{"!K", W::decimal, "The percentile value in the range 0..1"};
const Entry quart{"!Quart", W::integer, "Indicates which value to return. (0, 1, 2, 3, 4)"};
const Entry rank_number{"!Number", W::int_dec, ""};

// The functions with fixed entries that collect all their values say so.
std::string with_note(const char* description) {
    return std::string(description) +
           "\nIMPORTANT NOTE: this function takes a run of values of any length followed by one fixed parameter. "
           "Add as many value columns as you need by typing them; the first two value entries are only placeholders.";
}

// Python's float(v): numbers, booleans and numeric texts; its own errors.
double to_float(nb::handle v) {
    nb::object f = checked(PyNumber_Float(v.ptr()));
    return PyFloat_AS_DOUBLE(f.ptr());
}

// The gathering of the A formulas: False and True themselves count 0 and 1,
// anything float() refuses counts 0 (never dropped).
nb::object a_value(nb::handle v) {
    if (v.ptr() == Py_False) return nb::int_(0);
    if (v.ptr() == Py_True) return nb::int_(1);
    return or_else<nb::object>(nb::int_(0), [&] { return checked(PyNumber_Float(v.ptr())); });
}

// NaN as a float, a NumPy floating value or a Decimal (which refuses to be
// ordered at all when NaN).
bool is_nan_value(nb::handle v) {
    if (PyFloat_Check(v.ptr())) return std::isnan(PyFloat_AS_DOUBLE(v.ptr()));
    if (PyLong_Check(v.ptr()) || PyUnicode_Check(v.ptr())) return false;
    if (nb::object numpy = loaded_module("numpy"); numpy.is_valid() && nb::isinstance(v, numpy.attr("floating"))) {
        return truthy(checked(PyObject_RichCompare(v.ptr(), v.ptr(), Py_NE)));
    }
    if (nb::object decimal = loaded_module("decimal"); decimal.is_valid() && nb::isinstance(v, decimal.attr("Decimal"))) {
        return truthy(v.attr("is_nan")());
    }
    return false;
}

// MAX, MIN and the A forms: the first strictly greater (less) value wins; NaN
// values are left out; None without values.
template <bool Largest, bool A>
nb::object extreme(const Args& a) {
    std::optional<double> best;
    for (size_t i = 0; i < a.rest_size(); ++i) {
        double v = A ? to_float(a_value(a.rest(i))) : to_float(a.rest(i));
        if (std::isnan(v)) continue;
        if (!best || (Largest ? v > *best : v < *best)) best = v;
    }
    if (!best) return nb::none();
    return nb::float_(*best);
}

// LARGE, SMALL: the k-th value of the sorted values (all arguments but the
// last, NaN values left out), returned unchanged.
template <bool Largest>
nb::object kth(const Args& a) {
    if (a.rest_size() == 0) raise(PyExc_IndexError, "tuple index out of range");
    nb::handle k = a.rest(a.rest_size() - 1);
    nb::list values;
    for (size_t i = 0; i + 1 < a.rest_size(); ++i) {
        if (!is_nan_value(a.rest(i))) values.append(a.rest(i));
    }
    nb::object count = nb::int_(nb::len(values));
    bool low = truthy(checked(PyObject_RichCompare(k.ptr(), nb::int_(0).ptr(), Py_LE)));
    if (low || truthy(checked(PyObject_RichCompare(k.ptr(), count.ptr(), Py_GT)))) {
        raise_text(PyExc_ValueError,
                   (Text() << (Largest ? "Wrong Kth largest: " : "Wrong Kth smallest: ") << str(k)).done());
    }
    nb::object sorted = import_attr("builtins", "sorted")(values);
    nb::object position = Largest ? checked(PyNumber_Negative(k.ptr()))
                                  : checked(PyNumber_Subtract(k.ptr(), nb::int_(1).ptr()));
    return checked(PyObject_GetItem(sorted.ptr(), position.ptr()));
}

nb::object to_int(nb::handle v) { return checked(PyNumber_Long(v.ptr())); }

[[noreturn]] void raise_float_overflow() { raise(PyExc_OverflowError, "integer division result too large for a float"); }

// PERMUT: n! / (n - m)! exactly, an int; a result beyond the float range
// raises OverflowError, decided before any large product is computed.
nb::object permut_row(const Args& a) {
    nb::object n = to_int(a[0]), m = to_int(a[1]);
    nb::object zero = nb::int_(0);
    nb::object factorial = import_attr("math", "factorial");
    if (less(n, zero)) return factorial(n);                         // its ValueError
    nb::object rest = checked(PyNumber_Subtract(n.ptr(), m.ptr()));
    if (less(rest, zero)) return factorial(rest);                   // m > n: its ValueError
    if (less(m, zero)) return zero;                                 // a ratio below 1
    // The product of the m factors n - m + 1 .. n is at least m!, beyond the
    // float range from 171 factors on (whatever n, so n = m of any size too),
    // and at least (n - m + 1)^m.
    constexpr long kMostFactorsInFloatRange = 170;
    if (!less(m, nb::int_(kMostFactorsInFloatRange + 1))) raise_float_overflow();
    nb::object lowest = checked(PyNumber_Add(rest.ptr(), nb::int_(1).ptr()));
    const double mf = PyLong_AsDouble(m.ptr());
    if (mf == -1.0 && PyErr_Occurred()) throw nb::python_error();
    constexpr double kFloatBits = 1030.0;  // a little above the largest float's 1024 bits
    if (mf * int_log2(lowest) > kFloatBits) raise_float_overflow();
    const double nf = PyLong_AsDouble(n.ptr());
    if (nf == -1.0 && PyErr_Occurred()) throw nb::python_error();
    if (nf < 9007199254740992.0 && (std::lgamma(nf + 1) - std::lgamma(nf - mf + 1)) / std::log(2.0) > kFloatBits) {
        raise_float_overflow();
    }
    nb::object r = import_attr("math", "perm")(n, m);
    PyLong_AsDouble(r.ptr());
    if (PyErr_Occurred()) {
        PyErr_Clear();
        raise_float_overflow();
    }
    return r;
}

// PERMUTATIONA: int(x) ** int(y), within the integer-size bound.
nb::object permutationa_row(const Args& a) {
    nb::object x = to_int(a[0]), y = to_int(a[1]);
    if (!less(y, nb::int_(0))) {
        const double p = PyLong_AsDouble(y.ptr());
        if (p == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            if (int_log2(x) > 0) limit_int_bits(kMaxIntBits + 1);
        } else {
            limit_int_bits(p * int_log2(x));
        }
    }
    return checked(PyNumber_Power(x.ptr(), y.ptr(), Py_None));
}

// AVERAGE, AVERAGEA: the built-in sum (compensated for floats) over the count.
template <bool A>
nb::object average(const Args& a) {
    nb::list values;
    for (size_t i = 0; i < a.rest_size(); ++i) {
        if (A) values.append(a_value(a.rest(i)));
        else values.append(nb::float_(to_float(a.rest(i))));
    }
    nb::object total = import_attr("builtins", "sum")(values);
    return checked(PyNumber_TrueDivide(total.ptr(), nb::int_(nb::len(values)).ptr()));
}

// MODE, MODE_SNGL, HARMEAN: the statistics module's own functions.
template <const char* Name>
nb::object statistics_of(const Args& a) {
    nb::list values;
    for (size_t i = 0; i < a.rest_size(); ++i) values.append(a.rest(i));
    return import_attr("statistics", Name)(values);
}
constexpr char kMode[] = "mode";
constexpr char kHarmonicMean[] = "harmonic_mean";

// The plain decimal gathering of arguments [begin, end): float() of each, the
// first failure raising.
nb::list plain_values(const Args& a, size_t begin, size_t end) {
    nb::list values;
    for (size_t i = begin; i < end; ++i) values.append(checked(PyNumber_Float(a.rest(i).ptr())));
    return values;
}

nb::object last_argument(const Args& a) {
    if (a.rest_size() == 0) raise(PyExc_IndexError, "tuple index out of range");
    return nb::borrow(a.rest(a.rest_size() - 1));
}

[[noreturn]] void wrong_fraction(double k) {
    raise_text(PyExc_ValueError, (Text() << "Wrong % argument " << nb::float_(k)).done());
}

// The exclusive method interpolates between the ranks k * (n + 1), which
// exist only from 1 to n.
void check_exclusive(double k, size_t n) {
    const double rank = k * static_cast<double>(n + 1);
    if (rank < 1.0 || rank > static_cast<double>(n)) wrong_fraction(k);
}

// PERCENTILE, PERCENTILE_INC: NumPy's percentile (linear) of the values at
// k * 100; PERCENTILE_EXC by its exclusive ("weibull") method. k is checked
// before any value is converted; a NaN k goes on to NumPy.
template <bool Exclusive>
nb::object percentile_row(const Args& a) {
    const double k = to_float(last_argument(a));
    const size_t n = a.rest_size() - 1;
    if (Exclusive) check_exclusive(k, n);
    else if (k < 0.0 || k > 1.0) wrong_fraction(k);
    nb::list values = plain_values(a, 0, n);
    nb::object percentile = import_attr("numpy", "percentile");
    if (Exclusive) return percentile(values, k * 100.0, "method"_a = "weibull");
    return percentile(values, k * 100.0);
}

// QUARTILE, QUARTILE_INC: quart 0..4 as the fraction 0, 0.25 .. 1 of NumPy's
// quantile; QUARTILE_EXC by the exclusive method, where the fraction must also
// fall within the ranks 1..n (so quart 0 and 4 are refused).
template <bool Exclusive>
nb::object quartile_row(const Args& a) {
    const double quart = to_float(last_argument(a));
    double p;
    if (quart == 0.0) p = 0.0;
    else if (quart == 1.0) p = 0.25;
    else if (quart == 2.0) p = 0.5;
    else if (quart == 3.0) p = 0.75;
    else if (quart == 4.0) p = 1.0;
    else {
        raise_text(PyExc_ValueError,
                   (Text() << "Wrong quart argument, requires 0,1,2,3,4. Got " << nb::float_(quart)).done());
    }
    const size_t n = a.rest_size() - 1;
    if (Exclusive) check_exclusive(p, n);
    nb::list values = plain_values(a, 0, n);
    nb::object quantile = import_attr("numpy", "quantile");
    if (Exclusive) return quantile(values, p, "method"_a = "weibull");
    return quantile(values, p);
}

// RANK, RANK_EQ: the number's rank among the values, largest first, equal
// values sharing the top rank of their run: one more than the count of values
// after the last one equal to it once Python's sort has ordered them. RANK
// takes the number and values as given, RANK_EQ by float(); NaN values are
// left out, so they never rank.
template <bool Decimal>
nb::object rank_row(const Args& a) {
    if (a.rest_size() == 0) raise(PyExc_IndexError, "tuple index out of range");
    nb::handle given = a.rest(0);
    nb::object number = Decimal ? checked(PyNumber_Float(given.ptr())) : nb::borrow(given);
    nb::list values;
    for (size_t i = 1; i < a.rest_size(); ++i) {
        nb::object v = Decimal ? checked(PyNumber_Float(a.rest(i).ptr())) : nb::borrow(a.rest(i));
        if (!is_nan_value(v)) values.append(v);
    }
    if (PyList_Sort(values.ptr()) != 0) throw nb::python_error();
    const Py_ssize_t count = PyList_GET_SIZE(values.ptr());
    for (Py_ssize_t i = count - 1; i >= 0; --i) {
        nb::object item = nb::borrow(PyList_GET_ITEM(values.ptr(), i));
        int equal = PyObject_RichCompareBool(item.ptr(), number.ptr(), Py_EQ);
        if (equal < 0) throw nb::python_error();
        if (equal) return nb::int_(count - i);
    }
    raise_text(PyExc_ValueError, (Text() << checked(PyObject_Repr(given.ptr())) << " is not in list").done());
}

// The lenient gathering: float() of each argument, an argument it refuses
// (any Exception) left out.
nb::list lenient_values(const Args& a) {
    nb::list values;
    for (size_t i = 0; i < a.rest_size(); ++i) {
        nb::object v = or_else<nb::object>(nb::object(), [&] { return checked(PyNumber_Float(a.rest(i).ptr())); });
        if (v.is_valid()) values.append(v);
    }
    return values;
}

enum class Gathering { plain, lenient, a };

// The deviation and variance formulas: the values gathered by the formula's
// rule, then the statistics function itself (imported after gathering), whose
// result and type are returned as they are (VARA(True, True) is the int 0).
template <Gathering G, const char* Name>
nb::object spread_row(const Args& a) {
    nb::list values;
    if constexpr (G == Gathering::plain) {
        values = plain_values(a, 0, a.rest_size());
    } else if constexpr (G == Gathering::lenient) {
        values = lenient_values(a);
    } else {
        for (size_t i = 0; i < a.rest_size(); ++i) values.append(a_value(a.rest(i)));
    }
    return import_attr("statistics", Name)(values);
}
constexpr char kStdev[] = "stdev";
constexpr char kPstdev[] = "pstdev";
constexpr char kVariance[] = "variance";
constexpr char kPvariance[] = "pvariance";

// AVEDEV: the mean by the built-in sum (compensated), then the absolute
// deviations added plainly, left to right, over the count.
nb::object avedev_row(const Args& a) {
    nb::list values = plain_values(a, 0, a.rest_size());
    nb::object total = import_attr("builtins", "sum")(values);
    const Py_ssize_t n = PyList_GET_SIZE(values.ptr());
    nb::object mean_value = checked(PyNumber_TrueDivide(total.ptr(), nb::int_(n).ptr()));  // ZeroDivisionError
    const double mean = to_float(mean_value);
    double deviations = 0.0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        deviations += std::fabs(PyFloat_AS_DOUBLE(PyList_GET_ITEM(values.ptr(), i)) - mean);
    }
    return nb::float_(deviations / static_cast<double>(n));
}

}  // namespace

void add_statistics(Catalogue& c) {
    c.category("STATISTICS");

    c.row("MAX", "Returns the largest value in a set of values.", sheet("MAX"), {{"!Value", W::int_dec, ""}},
          W::int_dec)
        .rowwise(&extreme<true, false>, {rest("args")}, {{"args", T::int_dec}, {"return", T::int_dec}});
    c.row("MAXA", "Returns the largest value in a list of arguments; FALSE counts as 0 and TRUE as 1.", sheet("MAXA"),
          {{"*Value", W::int_dec_bool,
            "The first number argument, of those among which you want to find the largest value."}},
          W::decimal)
        .rowwise(&extreme<true, true>, {rest("args")});
    c.row("MIN", "Returns the smallest number in a set of values.", sheet("MIN"), {value}, W::int_dec)
        .rowwise(&extreme<false, false>, {rest("args")}, {{"args", T::int_dec}, {"return", T::int_dec}});
    c.row("MINA", "Returns the smallest value in a list of arguments; FALSE counts as 0 and TRUE as 1.", sheet("MINA"),
          {value}, W::decimal)
        .rowwise(&extreme<false, true>, {rest("args")}, {{"args", T::int_dec}, {"return", T::int_dec}});
    std::string large = with_note("Returns the k-th largest value in a data set.");
    c.row("LARGE", large.c_str(), sheet("LARGE"), {value1, value2, k_integer_largest}, W::int_dec)
        .rowwise(&kth<true>, {rest("args")}, {{"args", T::int_dec}, {"return", T::int_dec}});
    std::string small = with_note("Returns the k-th smallest value in a data set.");
    c.row("SMALL", small.c_str(), sheet("SMALL"), {value1, value2, k_integer_smallest}, W::int_dec)
        .rowwise(&kth<false>, {rest("args")}, {{"args", T::int_dec}, {"return", T::int_dec}});
    c.row("PERMUT", "Returns the number of permutations of the chosen size that can be selected from the objects.",
          sheet("PERMUT"),
          {{"!Number", W::integer, "An integer that describes the number of objects."},
           {"!Number chosen", W::integer, "An integer that describes the number of objects in each permutation."}},
          W::integer)
        .rowwise(&permut_row, {req("x"), req("y")}, {{"x", T::integer}, {"y", T::integer}, {"return", T::integer}});
    c.row("PERMUTATIONA",
          "Returns the number of permutations of the chosen size, with repetitions, that can be selected from the "
          "objects.",
          sheet("PERMUTATIONA"),
          {{"!Number", W::integer, "An integer that describes the total number of objects."},
           {"!Number chosen", W::integer, "An integer that describes the number of objects in each permutation."}},
          W::integer)
        .rowwise(&permutationa_row, {req("x"), req("y")}, {{"x", T::integer}, {"y", T::integer}, {"return", T::integer}});
    c.row("AVERAGE", "Returns the average (arithmetic mean) of the values.", sheet("AVERAGE"), {value}, W::decimal)
        .rowwise(&average<false>, {rest("args")}, {{"args", T::int_dec}, {"return", T::int_dec}});
    c.row("AVERAGEA", "Returns the average (arithmetic mean) of the values; FALSE counts as 0 and TRUE as 1.",
          sheet("AVERAGEA"), {value_bool}, W::decimal)
        .rowwise(&average<true>, {rest("args")});
    c.row("MODE", "Returns the most frequently occurring value in a set of values.", sheet("MODE"), {value},
          W::int_dec)
        .rowwise(&statistics_of<kMode>, {rest("args")}, {{"args", T::int_dec}});
    c.row("MODE_SNGL", "Returns the most frequently occurring, or repetitive, value in a set of values.",
          sheet("MODE.SNGL"), {value}, W::int_dec)
        .rowwise(&statistics_of<kMode>, {rest("args")}, {{"args", T::int_dec}});
    c.row("HARMEAN", "Returns the harmonic mean of the values: the reciprocal of the mean of the reciprocals.",
          sheet("HARMEAN"), {value}, W::int_dec)
        .rowwise(&statistics_of<kHarmonicMean>, {rest("args")}, {{"args", T::int_dec}});
    std::string percentile = with_note("Returns the k-th percentile of the values.");
    c.row("PERCENTILE", percentile.c_str(), sheet("PERCENTILE"), {value1, value2, k_inclusive}, W::int_dec)
        .rowwise(&percentile_row<false>, {rest("args")}, {{"args", T::int_dec}});
    std::string percentile_inc =
        with_note("Returns the k-th percentile of the values, where k is in the range 0..1, inclusive.");
    c.row("PERCENTILE_INC", percentile_inc.c_str(), sheet("PERCENTILE.INC"), {value1, value2, k_inclusive},
          W::int_dec)
        .rowwise(&percentile_row<false>, {rest("args")}, {{"args", T::int_dec}});
    std::string percentile_exc =
        with_note("Returns the k-th percentile of the values, where k is in the range 0..1, exclusive.");
    c.row("PERCENTILE_EXC", percentile_exc.c_str(), sheet("PERCENTILE.EXC"), {value1, value2, k_plain}, W::int_dec)
        .rowwise(&percentile_row<true>, {rest("args")}, {{"args", T::int_dec}});
    std::string quartile = with_note("Returns the quartile of a data set.");
    c.row("QUARTILE", quartile.c_str(), sheet("QUARTILE"), {value1, value2, quart}, W::int_dec)
        .rowwise(&quartile_row<false>, {rest("args")}, {{"args", T::int_dec}});
    std::string quartile_inc =
        with_note("Returns the quartile of a data set, based on percentile values from 0..1, inclusive.");
    c.row("QUARTILE_INC", quartile_inc.c_str(), sheet("QUARTILE.INC"), {value1, value2, quart}, W::int_dec)
        .rowwise(&quartile_row<false>, {rest("args")}, {{"args", T::int_dec}});
    std::string quartile_exc =
        with_note("Returns the quartile of a data set, based on percentile values from 0..1, exclusive.");
    c.row("QUARTILE_EXC", quartile_exc.c_str(), sheet("QUARTILE.EXC"), {value1, value2, quart}, W::int_dec)
        .rowwise(&quartile_row<true>, {rest("args")}, {{"args", T::int_dec}});
    c.row("RANK", "Returns the rank of a number in a list of numbers: its position once the list is sorted.",
          sheet("RANK"), {rank_number, value}, W::int_dec)
        .rowwise(&rank_row<false>, {rest("args")}, {{"args", T::int_dec}, {"return", T::int_dec}});
    c.row("RANK_EQ",
          "Returns the rank of a number in a list of numbers. If more than one value has the same rank, the top rank "
          "of that set of values is returned.",
          sheet("RANK.EQ"), {rank_number, value}, W::int_dec)
        .rowwise(&rank_row<true>, {rest("args")}, {{"args", T::int_dec}, {"return", T::int_dec}});
    c.row("AVEDEV", "Returns the average of the absolute deviations of the values from their mean.", sheet("AVEDEV"),
          {value}, W::decimal)
        .rowwise(&avedev_row, {rest("args")}, {{"args", T::int_dec}, {"return", T::int_dec}});
    c.row("STDEV",
          "Returns the standard deviation, a measure of how widely the values are dispersed from their mean.",
          sheet("STDEV"), {value}, W::decimal)
        .rowwise(&spread_row<Gathering::plain, kStdev>, {rest("args")}, {{"args", T::int_dec}, {"return", T::int_dec}});
    c.row("STDEV_S", "Estimates the standard deviation based on a sample; text is ignored.", sheet("STDEV.S"),
          {value}, W::decimal)
        .rowwise(&spread_row<Gathering::lenient, kStdev>, {rest("args")},
                 {{"args", T::int_dec}, {"return", T::int_dec}});
    c.row("STDEVA",
          "Estimates the standard deviation based on a sample; TRUE counts as 1, text and FALSE as 0.",
          sheet("STDEVA"), {value_bool}, W::decimal)
        .rowwise(&spread_row<Gathering::a, kStdev>, {rest("args")},
                 {{"args", T::int_dec_bool}, {"return", T::int_dec}});
    c.row("STDEVP", "Calculates the standard deviation based on the entire population given.", sheet("STDEVP"),
          {value}, W::decimal)
        .rowwise(&spread_row<Gathering::plain, kPstdev>, {rest("args")},
                 {{"args", T::int_dec}, {"return", T::int_dec}});
    c.row("STDEV_P", "Calculates the standard deviation based on the entire population given.", sheet("STDEV.P"),
          {{"*Number", W::int_dec_bool, "The first number argument corresponding to a population."}}, W::decimal)
        .rowwise(&spread_row<Gathering::a, kPstdev>, {rest("args")},
                 {{"args", T::int_dec_bool}, {"return", T::int_dec}});
    c.row("STDEVPA",
          "Calculates the standard deviation based on the entire population; TRUE counts as 1, text and FALSE as 0.",
          sheet("STDEVPA"), {value_bool}, W::decimal)
        .rowwise(&spread_row<Gathering::a, kPstdev>, {rest("args")},
                 {{"args", T::int_dec_bool}, {"return", T::int_dec}});
    c.row("VAR", "Estimates the variance based on a sample.", sheet("VAR"), {value}, W::decimal)
        .rowwise(&spread_row<Gathering::plain, kVariance>, {rest("args")},
                 {{"args", T::int_dec}, {"return", T::int_dec}});
    c.row("VAR_S", "Estimates the variance based on a sample.", sheet("VAR.S"), {value}, W::decimal)
        .rowwise(&spread_row<Gathering::plain, kVariance>, {rest("args")},
                 {{"args", T::int_dec}, {"return", T::int_dec}});
    c.row("VARA", "Estimates the variance based on a sample; TRUE counts as 1, text and FALSE as 0.", sheet("VARA"),
          {value_bool}, W::decimal)
        .rowwise(&spread_row<Gathering::a, kVariance>, {rest("args")},
                 {{"args", T::int_dec_bool}, {"return", T::int_dec}});
    c.row("VARP", "Calculates the variance based on the entire population.", sheet("VARP"), {value}, W::decimal)
        .rowwise(&spread_row<Gathering::plain, kPvariance>, {rest("args")},
                 {{"args", T::int_dec}, {"return", T::int_dec}});
    c.row("VAR_P", "Calculates the variance based on the entire population.", sheet("VAR.P"), {value}, W::decimal)
        .rowwise(&spread_row<Gathering::plain, kPvariance>, {rest("args")},
                 {{"args", T::int_dec}, {"return", T::int_dec}});
    c.row("VARPA", "Calculates the variance based on the entire population; TRUE counts as 1, text and FALSE as 0.",
          sheet("VARPA"), {value}, W::decimal)
        .rowwise(&spread_row<Gathering::a, kPvariance>, {rest("args")},
                 {{"args", T::int_dec_bool}, {"return", T::int_dec}});
}

}  // namespace nvx::wrangle2
