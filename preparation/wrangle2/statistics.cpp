// The "STATISTICS" rows of the catalogue, each followed by its function.
//
// Row-wise only: the catalogue gives them no twins. Each gathers its arguments by
// its rule (Python's float(); the lenient rule leaving out what float() refuses;
// the A rule with identity tests for True and False, anything float() refuses
// counting 0; the guards catch Exception only), then hands the list to the
// facility whose result and type it returns: statistics.stdev, pstdev, variance,
// pvariance, mode, harmonic_mean; NumPy's percentile and quantile
// (method="weibull" for the _EXC forms, which refuse a fraction whose rank
// k*(n+1) lies outside 1..n); the built-in sum for AVERAGE's and AVEDEV's mean;
// Python's sort (sorted, list.sort) for LARGE, SMALL and the ranks.
#include "preparation/wrangle2/wrangle2.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace nvx::wrangle2 {

namespace {

const Entry value{"*Value", W::int_dec, ""};
const Entry value_bool{"*Value", W::int_dec_bool, ""};
const Entry value1{"!Value 1", W::int_dec, ""};
const Entry value2{"Value 2", W::int_dec, ""};
const Entry k_integer_largest{"!K", W::integer,
                              "The position, counted from the largest value, of the value to return."};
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

// The arguments [begin, end) of a call, each through `gather`, in a list made
// at its full length at once.
template <typename Gather>
nb::list gathered_list(Rest given, size_t begin, size_t end, Gather&& gather) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(end - begin));
    if (!list) throw nb::python_error();
    nb::list values = nb::steal<nb::list>(list);
    for (size_t i = begin; i < end; ++i)
        PyList_SET_ITEM(values.ptr(), static_cast<Py_ssize_t>(i - begin), gather(given[i]).release().ptr());
    return values;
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
    if (nb::object decimal = loaded_module("decimal");
        decimal.is_valid() && nb::isinstance(v, decimal.attr("Decimal"))) {
        return truthy(v.attr("is_nan")());
    }
    return false;
}

// MAX, MIN and the A forms: the first strictly greater (less) value wins; NaN
// values are left out; None without values.
template <bool Largest, bool A>
nb::object extreme(Rest values) {
    std::optional<double> best;
    for (size_t i = 0; i < values.size(); ++i) {
        double v = A ? to_float(a_value(values[i])) : to_float(values[i]);
        if (std::isnan(v)) continue;
        if (!best || (Largest ? v > *best : v < *best)) best = v;
    }
    if (!best) return nb::none();
    return nb::float_(*best);
}
NVX_DEF(max_row, T::int_dec, (args, T::int_dec, nvx::star)) { return extreme<true, false>(Rest(args)); }
NVX_DEF(maxa_row, "", (args, "", nvx::star)) { return extreme<true, true>(Rest(args)); }
NVX_DEF(min_row, T::int_dec, (args, T::int_dec, nvx::star)) { return extreme<false, false>(Rest(args)); }
NVX_DEF(mina_row, T::int_dec, (args, T::int_dec, nvx::star)) { return extreme<false, true>(Rest(args)); }

// LARGE, SMALL: the k-th value of the sorted values (all arguments but the
// last, NaN values left out), returned unchanged.
NVX_DEF_TEMPLATE((bool Largest), (Largest), kth, T::int_dec, (args, T::int_dec, nvx::star)) {
    Rest given(args);
    if (given.size() == 0) raise(PyExc_IndexError, "tuple index out of range");
    nb::handle k = given[given.size() - 1];
    nb::list values;
    for (size_t i = 0; i + 1 < given.size(); ++i) {
        if (!is_nan_value(given[i])) values.append(given[i]);
    }
    nb::object count = nb::int_(nb::len(values));
    bool low = truthy(checked(PyObject_RichCompare(k.ptr(), nb::int_(0).ptr(), Py_LE)));
    if (low || truthy(checked(PyObject_RichCompare(k.ptr(), count.ptr(), Py_GT)))) {
        raise_text(PyExc_ValueError,
                   (Text() << (Largest ? "Wrong Kth largest: " : "Wrong Kth smallest: ") << str(k)).done());
    }
    nb::object sorted = import_attr("builtins", "sorted")(values);
    nb::object position =
        Largest ? checked(PyNumber_Negative(k.ptr())) : checked(PyNumber_Subtract(k.ptr(), nb::int_(1).ptr()));
    return checked(PyObject_GetItem(sorted.ptr(), position.ptr()));
}

nb::object to_int(nb::handle v) { return checked(PyNumber_Long(v.ptr())); }

[[noreturn]] void raise_float_overflow() {
    raise(PyExc_OverflowError, "integer division result too large for a float");
}

// PERMUT: n! / (n - m)! exactly, an int; a result beyond the float range
// raises OverflowError, decided before any large product is computed.
NVX_DEF(permut_row, T::integer, (x, T::integer), (y, T::integer)) {
    nb::object n = to_int(x), m = to_int(y);
    nb::object zero = nb::int_(0);
    nb::handle factorial = library_function<"math", "factorial">();
    if (less(n, zero)) return factorial(n);  // its ValueError
    nb::object rest = checked(PyNumber_Subtract(n.ptr(), m.ptr()));
    if (less(rest, zero)) return factorial(rest);  // m > n: its ValueError
    if (less(m, zero)) return zero;                // a ratio below 1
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
    nb::object r = library_function<"math", "perm">()(n, m);
    if (PyLong_AsDouble(r.ptr()) == -1.0 && PyErr_Occurred()) {
        if (!clear_error_if(PyExc_OverflowError)) throw nb::python_error();
        raise_float_overflow();
    }
    return r;
}

// PERMUTATIONA: int(x) ** int(y), within the integer-size bound.
NVX_DEF(permutationa_row, T::integer, (x, T::integer), (y, T::integer)) {
    x = to_int(x);
    y = to_int(y);
    if (!less(y, nb::int_(0))) {
        const double p = PyLong_AsDouble(y.ptr());
        if (p == -1.0 && PyErr_Occurred()) {
            if (!clear_error_if(PyExc_OverflowError)) throw nb::python_error();
            if (int_log2(x) > 0) limit_int_bits(kMaxIntBits + 1);
        } else {
            limit_int_bits(p * int_log2(x));
        }
    }
    return checked(PyNumber_Power(x.ptr(), y.ptr(), Py_None));
}

// AVERAGE, AVERAGEA: the built-in sum (compensated for floats) over the count.
template <bool A>
nb::object average(Rest given) {
    nb::list values;
    for (size_t i = 0; i < given.size(); ++i) {
        if (A) values.append(a_value(given[i]));
        else values.append(nb::float_(to_float(given[i])));
    }
    nb::object total = import_attr("builtins", "sum")(values);
    return checked(PyNumber_TrueDivide(total.ptr(), nb::int_(nb::len(values)).ptr()));
}
NVX_DEF(average_row, T::int_dec, (args, T::int_dec, nvx::star)) { return average<false>(Rest(args)); }
NVX_DEF(averagea_row, "", (args, "", nvx::star)) { return average<true>(Rest(args)); }

// MODE, MODE_SNGL: statistics.mode of the values as given, handed the `*args` tuple itself (the function
// counts what it iterates, so the tuple gives what a list of the same values gives).
NVX_DEF_BORROWED(mode_row, "", (args, T::int_dec, nvx::star)) {
    PyObject* const values[] = {args.ptr()};
    return checked(PyObject_Vectorcall(library_function<"statistics", "mode">().ptr(), values, 1, nullptr));
}

// HARMEAN: the statistics module's own function.
NVX_DEF_TEMPLATE((Lit Name), (Name), statistics_of, "", (args, T::int_dec, nvx::star)) {
    Rest given(args);
    nb::list values = gathered_list(given, 0, given.size(), [](nb::handle v) { return nb::borrow(v); });
    return library_function<"statistics", Name>()(values);
}

// The plain decimal gathering of arguments [begin, end): float() of each, the
// first failure raising.
nb::list plain_values(Rest given, size_t begin, size_t end) {
    return gathered_list(given, begin, end, [](nb::handle v) { return checked(PyNumber_Float(v.ptr())); });
}

nb::object last_argument(Rest given) {
    if (given.size() == 0) raise(PyExc_IndexError, "tuple index out of range");
    return nb::borrow(given[given.size() - 1]);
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
NVX_DEF_TEMPLATE((bool Exclusive), (Exclusive), percentile_row, "", (args, T::int_dec, nvx::star)) {
    Rest given(args);
    const double k = to_float(last_argument(given));
    const size_t n = given.size() - 1;
    if (Exclusive) check_exclusive(k, n);
    else if (k < 0.0 || k > 1.0) wrong_fraction(k);
    nb::list values = plain_values(given, 0, n);
    nb::object percentile = nb::handle(numpy_imported().module).attr(interned<"percentile">());
    if (Exclusive) return percentile(values, k * 100.0, "method"_a = "weibull");
    return percentile(values, k * 100.0);
}

// QUARTILE, QUARTILE_INC: quart 0..4 as the fraction 0, 0.25 .. 1 of NumPy's
// quantile; QUARTILE_EXC by the exclusive method, where the fraction must also
// fall within the ranks 1..n (so quart 0 and 4 are refused).
NVX_DEF_TEMPLATE((bool Exclusive), (Exclusive), quartile_row, "", (args, T::int_dec, nvx::star)) {
    Rest given(args);
    const double which = to_float(last_argument(given));
    double p;
    if (which == 0.0) p = 0.0;
    else if (which == 1.0) p = 0.25;
    else if (which == 2.0) p = 0.5;
    else if (which == 3.0) p = 0.75;
    else if (which == 4.0) p = 1.0;
    else {
        raise_text(PyExc_ValueError,
                   (Text() << "Wrong quart argument, requires 0,1,2,3,4. Got " << nb::float_(which)).done());
    }
    const size_t n = given.size() - 1;
    if (Exclusive) check_exclusive(p, n);
    nb::list values = plain_values(given, 0, n);
    nb::object quantile = nb::handle(numpy_imported().module).attr(interned<"quantile">());
    if (Exclusive) return quantile(values, p, "method"_a = "weibull");
    return quantile(values, p);
}

// RANK, RANK_EQ: the number's rank among the values, largest first, equal
// values sharing the top rank of their run: one more than the count of values
// after the last one equal to it once Python's sort has ordered them. RANK
// takes the number and values as given, RANK_EQ by float(); NaN values are
// left out, so they never rank.
//
// Where the number and every value are floats (or ints a double holds exactly),
// their order is total and matches the doubles', so that rank is one more than
// the count of values greater than the number, found equal to one of them: no
// list or sort is needed. RANK_EQ's values are always such floats.
std::optional<double> exact_double(PyObject* v) {
    if (PyFloat_CheckExact(v)) return PyFloat_AS_DOUBLE(v);
    if (!PyLong_CheckExact(v)) return std::nullopt;
    int overflow = 0;
    const long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (i == -1 && PyErr_Occurred()) throw nb::python_error();
    constexpr long long exact = 1LL << 53;
    if (overflow || i > exact || i < -exact) return std::nullopt;
    return static_cast<double>(i);
}

NVX_DEF_TEMPLATE((bool Decimal), (Decimal), rank_row, T::int_dec, (args, T::int_dec, nvx::star)) {
    Rest all(args);
    if (all.size() == 0) raise(PyExc_IndexError, "tuple index out of range");
    nb::handle given = all[0];
    nb::object number = Decimal ? checked(PyNumber_Float(given.ptr())) : nb::borrow(given);
    if (std::optional<double> x = exact_double(number.ptr()); x && !std::isnan(*x)) {
        Py_ssize_t greater = 0;
        bool found = false;
        size_t i = 1;
        for (; i < all.size(); ++i) {
            std::optional<double> v;
            if constexpr (Decimal) {
                v = PyFloat_AS_DOUBLE(checked(PyNumber_Float(all[i].ptr())).ptr());
            } else {
                v = exact_double(all[i].ptr());
                if (!v) break;  // another kind of value: the sort decides
            }
            greater += *v > *x;
            found = found || *v == *x;
        }
        if (i == all.size()) {
            if (found) return nb::int_(greater + 1);
            raise_text(PyExc_ValueError, (Text() << checked(PyObject_Repr(given.ptr())) << " is not in list").done());
        }
    }
    // The values kept, then one list of them made at its length.
    std::vector<nb::object> kept;
    kept.reserve(all.size() - 1);
    for (size_t i = 1; i < all.size(); ++i) {
        nb::object v = Decimal ? checked(PyNumber_Float(all[i].ptr())) : nb::borrow(all[i]);
        if (!is_nan_value(v)) kept.push_back(std::move(v));
    }
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(kept.size()));
    if (!list) throw nb::python_error();
    nb::list values = nb::steal<nb::list>(list);
    for (size_t i = 0; i < kept.size(); ++i) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), kept[i].release().ptr());
    if (PyList_Sort(values.ptr()) != 0) throw nb::python_error();
    const Py_ssize_t count = PyList_GET_SIZE(list);  // the list is ours alone: no item's code can reach it
    for (Py_ssize_t i = count - 1; i >= 0; --i) {
        nb::object item = nb::borrow(PyList_GET_ITEM(list, i));
        int equal = PyObject_RichCompareBool(item.ptr(), number.ptr(), Py_EQ);
        if (equal < 0) throw nb::python_error();
        if (equal) return nb::int_(count - i);
    }
    raise_text(PyExc_ValueError, (Text() << checked(PyObject_Repr(given.ptr())) << " is not in list").done());
}

// The lenient gathering: float() of each argument, an argument it refuses
// (any Exception) left out.
nb::list lenient_values(Rest given) {
    nb::list values;
    for (size_t i = 0; i < given.size(); ++i) {
        nb::object v = or_else<nb::object>(nb::object(), [&] { return checked(PyNumber_Float(given[i].ptr())); });
        if (v.is_valid()) values.append(v);
    }
    return values;
}

enum class Gathering { plain, lenient, a };

// The deviation and variance formulas: the values gathered by the formula's
// rule, then the statistics function itself (imported after gathering), whose
// result and type are returned as they are (VARA(True, True) is the int 0).
// The A gathering takes booleans too, and says so.
constexpr const char* gathered_type(Gathering g) { return g == Gathering::a ? T::int_dec_bool : T::int_dec; }

NVX_DEF_TEMPLATE((Gathering G, Lit Name), (G, Name), spread_row, T::int_dec, (args, gathered_type(G), nvx::star)) {
    Rest given(args);
    nb::list values;
    if constexpr (G == Gathering::plain) {
        values = plain_values(given, 0, given.size());
    } else if constexpr (G == Gathering::lenient) {
        values = lenient_values(given);
    } else {
        values = gathered_list(given, 0, given.size(), a_value);
    }
    return library_function<"statistics", Name>()(values);
}

// AVEDEV: the mean by the built-in sum (compensated), then the absolute
// deviations added plainly, left to right, over the count.
NVX_DEF(avedev_row, T::int_dec, (args, T::int_dec, nvx::star)) {
    Rest given(args);
    nb::list values = plain_values(given, 0, given.size());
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
        .rowwise(max_row);
    c.row("MAXA", "Returns the largest value in a list of arguments; FALSE counts as 0 and TRUE as 1.", sheet("MAXA"),
          {{"*Value", W::int_dec_bool,
            "The first number argument, of those among which you want to find the largest value."}},
          W::decimal)
        .rowwise(maxa_row);
    c.row("MIN", "Returns the smallest number in a set of values.", sheet("MIN"), {value}, W::int_dec).rowwise(min_row);
    c.row("MINA", "Returns the smallest value in a list of arguments; FALSE counts as 0 and TRUE as 1.", sheet("MINA"),
          {value}, W::decimal)
        .rowwise(mina_row);
    std::string large = with_note("Returns the k-th largest value in a data set.");
    c.row("LARGE", large.c_str(), sheet("LARGE"), {value1, value2, k_integer_largest}, W::int_dec).rowwise(kth<true>);
    std::string small = with_note("Returns the k-th smallest value in a data set.");
    c.row("SMALL", small.c_str(), sheet("SMALL"), {value1, value2, k_integer_smallest}, W::int_dec).rowwise(kth<false>);
    c.row("PERMUT", "Returns the number of permutations of the chosen size that can be selected from the objects.",
          sheet("PERMUT"),
          {{"!Number", W::integer, "An integer that describes the number of objects."},
           {"!Number chosen", W::integer, "An integer that describes the number of objects in each permutation."}},
          W::integer)
        .rowwise(permut_row);
    c.row("PERMUTATIONA",
          "Returns the number of permutations of the chosen size, with repetitions, that can be selected from the "
          "objects.",
          sheet("PERMUTATIONA"),
          {{"!Number", W::integer, "An integer that describes the total number of objects."},
           {"!Number chosen", W::integer, "An integer that describes the number of objects in each permutation."}},
          W::integer)
        .rowwise(permutationa_row);
    c.row("AVERAGE", "Returns the average (arithmetic mean) of the values.", sheet("AVERAGE"), {value}, W::decimal)
        .rowwise(average_row);
    c.row("AVERAGEA", "Returns the average (arithmetic mean) of the values; FALSE counts as 0 and TRUE as 1.",
          sheet("AVERAGEA"), {value_bool}, W::decimal)
        .rowwise(averagea_row);
    c.row("MODE", "Returns the most frequently occurring value in a set of values.", sheet("MODE"), {value}, W::int_dec)
        .rowwise(mode_row);
    c.row("MODE_SNGL", "Returns the most frequently occurring, or repetitive, value in a set of values.",
          sheet("MODE.SNGL"), {value}, W::int_dec)
        .rowwise(mode_row);
    c.row("HARMEAN", "Returns the harmonic mean of the values: the reciprocal of the mean of the reciprocals.",
          sheet("HARMEAN"), {value}, W::int_dec)
        .rowwise(statistics_of<"harmonic_mean">);
    std::string percentile = with_note("Returns the k-th percentile of the values.");
    c.row("PERCENTILE", percentile.c_str(), sheet("PERCENTILE"), {value1, value2, k_inclusive}, W::int_dec)
        .rowwise(percentile_row<false>);
    std::string percentile_inc =
        with_note("Returns the k-th percentile of the values, where k is in the range 0..1, inclusive.");
    c.row("PERCENTILE_INC", percentile_inc.c_str(), sheet("PERCENTILE.INC"), {value1, value2, k_inclusive}, W::int_dec)
        .rowwise(percentile_row<false>);
    std::string percentile_exc =
        with_note("Returns the k-th percentile of the values, where k is in the range 0..1, exclusive.");
    c.row("PERCENTILE_EXC", percentile_exc.c_str(), sheet("PERCENTILE.EXC"), {value1, value2, k_plain}, W::int_dec)
        .rowwise(percentile_row<true>);
    std::string quartile = with_note("Returns the quartile of a data set.");
    c.row("QUARTILE", quartile.c_str(), sheet("QUARTILE"), {value1, value2, quart}, W::int_dec)
        .rowwise(quartile_row<false>);
    std::string quartile_inc =
        with_note("Returns the quartile of a data set, based on percentile values from 0..1, inclusive.");
    c.row("QUARTILE_INC", quartile_inc.c_str(), sheet("QUARTILE.INC"), {value1, value2, quart}, W::int_dec)
        .rowwise(quartile_row<false>);
    std::string quartile_exc =
        with_note("Returns the quartile of a data set, based on percentile values from 0..1, exclusive.");
    c.row("QUARTILE_EXC", quartile_exc.c_str(), sheet("QUARTILE.EXC"), {value1, value2, quart}, W::int_dec)
        .rowwise(quartile_row<true>);
    c.row("RANK", "Returns the rank of a number in a list of numbers: its position once the list is sorted.",
          sheet("RANK"), {rank_number, value}, W::int_dec)
        .rowwise(rank_row<false>);
    c.row("RANK_EQ",
          "Returns the rank of a number in a list of numbers. If more than one value has the same rank, the top rank "
          "of that set of values is returned.",
          sheet("RANK.EQ"), {rank_number, value}, W::int_dec)
        .rowwise(rank_row<true>);
    c.row("AVEDEV", "Returns the average of the absolute deviations of the values from their mean.", sheet("AVEDEV"),
          {value}, W::decimal)
        .rowwise(avedev_row);
    c.row("STDEV", "Returns the standard deviation, a measure of how widely the values are dispersed from their mean.",
          sheet("STDEV"), {value}, W::decimal)
        .rowwise(spread_row<Gathering::plain, "stdev">);
    c.row("STDEV_S", "Estimates the standard deviation based on a sample; text is ignored.", sheet("STDEV.S"), {value},
          W::decimal)
        .rowwise(spread_row<Gathering::lenient, "stdev">);
    c.row("STDEVA", "Estimates the standard deviation based on a sample; TRUE counts as 1, text and FALSE as 0.",
          sheet("STDEVA"), {value_bool}, W::decimal)
        .rowwise(spread_row<Gathering::a, "stdev">);
    c.row("STDEVP", "Calculates the standard deviation based on the entire population given.", sheet("STDEVP"), {value},
          W::decimal)
        .rowwise(spread_row<Gathering::plain, "pstdev">);
    c.row("STDEV_P", "Calculates the standard deviation based on the entire population given.", sheet("STDEV.P"),
          {{"*Number", W::int_dec_bool, "The first number argument corresponding to a population."}}, W::decimal)
        .rowwise(spread_row<Gathering::a, "pstdev">);
    c.row("STDEVPA",
          "Calculates the standard deviation based on the entire population; TRUE counts as 1, text and FALSE as 0.",
          sheet("STDEVPA"), {value_bool}, W::decimal)
        .rowwise(spread_row<Gathering::a, "pstdev">);
    c.row("VAR", "Estimates the variance based on a sample.", sheet("VAR"), {value}, W::decimal)
        .rowwise(spread_row<Gathering::plain, "variance">);
    c.row("VAR_S", "Estimates the variance based on a sample.", sheet("VAR.S"), {value}, W::decimal)
        .rowwise(spread_row<Gathering::plain, "variance">);
    c.row("VARA", "Estimates the variance based on a sample; TRUE counts as 1, text and FALSE as 0.", sheet("VARA"),
          {value_bool}, W::decimal)
        .rowwise(spread_row<Gathering::a, "variance">);
    c.row("VARP", "Calculates the variance based on the entire population.", sheet("VARP"), {value}, W::decimal)
        .rowwise(spread_row<Gathering::plain, "pvariance">);
    c.row("VAR_P", "Calculates the variance based on the entire population.", sheet("VAR.P"), {value}, W::decimal)
        .rowwise(spread_row<Gathering::plain, "pvariance">);
    c.row("VARPA", "Calculates the variance based on the entire population; TRUE counts as 1, text and FALSE as 0.",
          sheet("VARPA"), {value}, W::decimal)
        .rowwise(spread_row<Gathering::a, "pvariance">);
}

}  // namespace nvx::wrangle2
