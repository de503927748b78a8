// The "LOGIC" rows of the catalogue, each followed by its functions.
//
// The logical and comparison twins hand exact ndarrays that their general path
// would pass through unchanged (AND, OR, XOR, NOT: any dtype but object and
// texts; comparisons: 1-d or 0-d float64, int64, bool or datetime64 arrays of one
// length) straight to NumPy's routine; NOT does the same for a Series of NumPy
// numbers or booleans and puts the result on its index. The general path's checks
// (the pandas and NumPy look-ups per argument, each operand's array interface)
// cost more than AND takes on a million booleans.
#include "preparation/wrangle2/wrangle2.hpp"

namespace nvx::wrangle2 {

namespace {

nb::object boolean(bool v) { return nb::bool_(v); }
bool truth(nb::handle v) {
    int t = PyObject_IsTrue(v.ptr());
    if (t < 0) throw nb::python_error();
    return t != 0;
}
nb::object numpy() { return import_module("numpy"); }
bool is_exact_series(nb::handle v) {
    nb::object pandas = loaded_module("pandas");
    return pandas && Py_TYPE(v.ptr()) == reinterpret_cast<PyTypeObject*>(pandas.attr("Series").ptr());
}
// The dtype's kind letter of a value that has one, else 0.
char dtype_kind(nb::handle v) {
    nb::object dtype = getattr_or(v, "dtype", nb::none());
    nb::object kind = getattr_or(dtype, "kind", nb::none());
    if (!PyUnicode_Check(kind.ptr()) || PyUnicode_GET_LENGTH(kind.ptr()) != 1) return 0;
    Py_UCS4 k = PyUnicode_READ_CHAR(kind.ptr(), 0);
    return k < 128 ? static_cast<char>(k) : 0;
}

// Plain NumPy arrays (the exact ndarray type) go to the routine at once: the
// checks that Series, texts and other libraries' columns need cost more than
// the routine itself on a million booleans.
bool is_plain_array(nb::handle v, nb::handle ndarray) {
    return Py_TYPE(v.ptr()) == reinterpret_cast<PyTypeObject*>(ndarray.ptr());
}
bool is_text_kind(char k) { return k == 'O' || k == 'U' || k == 'S'; }

// --- connectives ----------------------------------------------------------------------

// IF: the condition's truth test picks one of the two values themselves.
NVX_DEF(if_row, T::any, (logic, T::boolean), (if_true, T::any), (if_false, T::any)) {
    return nb::borrow(truth(logic) ? if_true : if_false);
}

// NumPy's where keeps its own result type only where the two branches share a
// family (numbers and booleans, or date-times of one kind); any other pair
// would be forced into one type (1 and "a" fail, NaN beside a text becomes
// "nan"), so those give an object array of the chosen values themselves.
NVX_DEF(if_twin, "", (engine), (row_count), (logic), (if_true), (if_false)) {
    nb::object np = numpy();
    nb::object asarray = np.attr("asarray");
    auto family = [&](nb::handle v) -> char {
        char k = dtype_kind(asarray(v));
        if (k == 'b' || k == 'i' || k == 'u' || k == 'f' || k == 'c') return 'n';
        if (k == 'M' || k == 'm') return k;
        return 0;
    };
    char t = family(if_true), f = family(if_false);
    if (t && t == f) return np.attr("where")(logic, if_true, if_false);
    auto as_objects = [&](nb::handle v) -> nb::object {
        if (has_attr(v, "dtype") || PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
            return np.attr("array")(v, "dtype"_a = np.attr("object_"));
        }
        nb::object cell = np.attr("empty")(nb::tuple(), "dtype"_a = np.attr("object_"));
        cell[nb::tuple()] = v;  // the value itself, whatever NumPy would make of it
        return cell;
    };
    return np.attr("where")(logic, as_objects(if_true), as_objects(if_false));
}

// AND, OR: the truth test of each argument in turn, up to the deciding one.
NVX_DEF(and_row, T::boolean, (args, T::boolean, nvx::star)) {
    Rest values(args);
    for (size_t i = 0; i < values.size(); ++i) {
        if (!truth(values[i])) return boolean(false);
    }
    return boolean(true);
}
NVX_DEF(or_row, T::boolean, (args, T::boolean, nvx::star)) {
    Rest values(args);
    for (size_t i = 0; i < values.size(); ++i) {
        if (truth(values[i])) return boolean(true);
    }
    return boolean(false);
}

// XOR: true for an odd number of true arguments (the exclusive or of them all),
// so every argument is tested.
void need_two(Rest values) {
    if (values.size() < 2) raise(PyExc_NotImplementedError, "XOR needs at least 2 arguments");
}
NVX_DEF(xor_row, T::boolean, (args, T::boolean, nvx::star)) {
    Rest values(args);
    need_two(values);
    bool odd = false;
    for (size_t i = 0; i < values.size(); ++i) odd ^= truth(values[i]);
    return boolean(odd);
}

// The twins' operands: object and text elements by Python's truth test (NaN is
// true), a plain value by its own test, numbers and booleans as NumPy takes them.
// Series are combined by position, the result on the first Series' index.
struct Operands {
    std::vector<nb::object> values;
    nb::object first_series;  // or None
    nb::object name;          // the name all Series share, else None
    int series_count = 0;
};

Operands logical_operands(Rest given) {
    Operands ops;
    ops.first_series = nb::none();
    ops.name = nb::none();
    bool named = true;
    nb::object object_type = numpy().attr("object_");
    for (size_t i = 0; i < given.size(); ++i) {
        nb::object v = nb::borrow(given[i]);
        if (is_exact_series(v)) {
            ++ops.series_count;
            if (ops.first_series.is_none()) {
                ops.first_series = v;
                ops.name = v.attr("name");
            } else if (named && !truth(checked(PyObject_RichCompare(ops.name.ptr(), v.attr("name").ptr(), Py_EQ)))) {
                named = false;
            }
            v = v.attr("to_numpy")();
        }
        if (!has_attr(v, "dtype")) {
            v = boolean(truth(v));
        } else if (char k = dtype_kind(v); k == 'O' || k == 'U' || k == 'S') {
            v = v.attr("astype")(object_type).attr("astype")(import_attr("builtins", "bool"));
        }
        ops.values.push_back(std::move(v));
    }
    if (!named) ops.name = nb::none();
    return ops;
}

nb::object on_first_index(const Operands& ops, nb::object result) {
    if (ops.first_series.is_none()) return result;
    nb::object series = import_attr("pandas", "Series")(result, "index"_a = ops.first_series.attr("index"));
    // pandas keeps attrs through a ufunc of one Series only.
    if (ops.series_count == 1) series = series.attr("__finalize__")(ops.first_series);
    series.attr("name") = ops.name;  // set after __finalize__, which copies the first name
    return series;
}

// The fold of a NumPy logical function over the arguments; a single argument
// comes out as its booleans.
nb::object fold(Rest given, const char* routine, bool identity) {
    if (given.size() == 0) return boolean(identity);
    {
        nb::object np = numpy();
        nb::object ndarray = np.attr("ndarray");
        bool plain = true;
        for (size_t i = 0; i < given.size() && plain; ++i) {
            plain = is_plain_array(given[i], ndarray) && !is_text_kind(dtype_kind(given[i]));
        }
        if (plain) {
            nb::object r = nb::borrow(given[0]);
            if (given.size() == 1) return np.attr("logical_and")(r, true);
            nb::object f = np.attr(routine);
            for (size_t i = 1; i < given.size(); ++i) r = f(r, given[i]);
            return r;
        }
    }
    nb::object module = array_module(given[0]);
    if (!is_exact_series(given[0]) && module.ptr() != numpy().ptr()) {
        // Another library's columns: its own routine, as passed.
        nb::object f = module.attr(routine);
        nb::object r = nb::borrow(given[0]);
        if (given.size() == 1) return module.attr("logical_and")(r, true);
        for (size_t i = 1; i < given.size(); ++i) r = f(r, given[i]);
        return r;
    }
    Operands ops = logical_operands(given);
    nb::object f = module.attr(routine);
    nb::object r = ops.values[0];
    if (ops.values.size() == 1) r = module.attr("logical_and")(r, true);
    for (size_t i = 1; i < ops.values.size(); ++i) r = f(r, ops.values[i]);
    return on_first_index(ops, r);
}
NVX_DEF(and_twin, "", (engine), (row_count), (args, "", nvx::star)) { return fold(Rest(args), "logical_and", true); }
NVX_DEF(or_twin, "", (engine), (row_count), (args, "", nvx::star)) { return fold(Rest(args), "logical_or", false); }
NVX_DEF(xor_twin, "", (engine), (row_count), (args, "", nvx::star)) {
    need_two(Rest(args));
    return fold(Rest(args), "logical_xor", false);
}

// NOT: the negated truth test; the twin negates the booleans of its column.
NVX_DEF(not_row, T::boolean, (v, T::boolean)) { return boolean(!truth(v)); }
Operands one_series(nb::handle series) {
    Operands ops;
    ops.first_series = nb::borrow(series);
    ops.name = series.attr("name");
    ops.series_count = 1;
    return ops;
}

NVX_DEF(not_twin, "", (engine), (row_count), (col)) {
    nb::object np = numpy();
    if (is_plain_array(col, np.attr("ndarray")) && !is_text_kind(dtype_kind(col))) {
        return np.attr("logical_not")(col);
    }
    // A Series of NumPy numbers or booleans: the routine on its values, the
    // result on its index, as pandas' own ufunc dispatch gives it (faster).
    if (is_exact_series(col) && nb::isinstance(col.attr("dtype"), np.attr("dtype"))) {
        if (char k = dtype_kind(col); k == 'b' || k == 'i' || k == 'u' || k == 'f') {
            return on_first_index(one_series(col), np.attr("logical_not")(col.attr("to_numpy")()));
        }
    }
    nb::object module = array_module(col);
    if (module.ptr() != np.ptr()) return module.attr("logical_not")(col);
    nb::object v = nb::borrow(col);
    if (!has_attr(v, "dtype")) return module.attr("logical_not")(boolean(truth(v)));
    if (is_text_kind(dtype_kind(v))) {
        nb::object values = is_exact_series(v) ? v.attr("to_numpy")() : v;
        nb::object bools = values.attr("astype")(np.attr("object_")).attr("astype")(import_attr("builtins", "bool"));
        nb::object r = module.attr("logical_not")(bools);
        if (!is_exact_series(v)) return r;
        return on_first_index(one_series(v), r);
    }
    return module.attr("logical_not")(v);
}

// --- constants and value tests ----------------------------------------------------------

// ISERR, ISERROR: any arguments, always false.
NVX_DEF(never_row, T::boolean, (args, "", nvx::star)) { return boolean(false); }
NVX_DEF(true_row, T::boolean) { return boolean(true); }
NVX_DEF(true_twin, "", (engine), (row_count)) { return boolean(true); }
NVX_DEF(false_row, T::boolean) { return boolean(false); }
NVX_DEF(false_twin, "", (engine), (row_count)) { return boolean(false); }
NVX_DEF(na_row, "") { return nb::none(); }
NVX_DEF(na_twin, "", (engine), (row_count)) { return numpy().attr("nan"); }

// IFNA: None, NaN, NaT, pd.NA and the empty text are missing.
bool is_empty_text(PyObject* v) { return PyUnicode_Check(v) && PyUnicode_GET_LENGTH(v) == 0; }
NVX_DEF(ifna_row, "", (value), (value_if_none)) {
    PyObject* v = value.ptr();
    if (v == Py_None || is_empty_text(v) || Missing()(v)) return nb::borrow(value_if_none);
    return nb::borrow(value);
}

// The twin fills the column's missing entries with the value itself (a column
// of values: by position), on the column's own index; a plain value is widened
// to row_count rows on 0 .. row_count - 1.
NVX_DEF(ifna_twin, "", (engine), (row_count), (df, T::all_frames), (value_if_none)) {
    nb::object pdx = global("WrangleC2").attr("get_pdx")(engine);
    nb::object np = numpy();
    if (!has_attr(df, "dtype")) {
        df = pdx.attr("Series")(df, "index"_a = import_attr("builtins", "range")(0, row_count),
                                "dtype"_a = np.attr("object_"));
    }
    // the values' own dtype: pandas 3 would make texts in an object array its "str" (None becoming NaN)
    if (!is_exact_series(df)) df = pdx.attr("Series")(df, "dtype"_a = df.attr("dtype"));
    nb::object fill = nb::borrow(value_if_none);
    const bool fill_column = has_attr(fill, "dtype") && nb::cast<int>(np.attr("ndim")(fill)) == 1;
    if (fill_column) {
        // By position; pandas refuses a fallback column of another length.
        fill = pdx.attr("Series")(np.attr("asarray")(fill, "dtype"_a = np.attr("object_")),
                                  "index"_a = df.attr("index"), "dtype"_a = np.attr("object_"))
                   .attr("to_numpy")();
    }
    const Py_ssize_t n = nb::cast<Py_ssize_t>(df.attr("__len__")());
    char kind = dtype_kind(df);
    if (kind && std::string("biufcmM").find(kind) != std::string::npos && !fill_column) {
        return fill.is_none() ? df.attr("copy")() : df.attr("fillna")(fill);
    }
    nb::object values = np.attr("array")(df, "dtype"_a = np.attr("object_"));  // a copy
    Missing missing;
    bool filled = false;
    SignalCheck signals;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object item = values[nb::int_(i)];
        PyObject* v = item.ptr();
        if (v == Py_None || is_empty_text(v) || missing(v)) {
            values[nb::int_(i)] = fill_column ? nb::object(fill[nb::int_(i)]) : fill;
            filled = true;
        }
        signals.tick();
    }
    if (!filled) return df.attr("copy")();
    nb::object out = pdx.attr("Series")(values, "index"_a = df.attr("index"), "name"_a = df.attr("name"),
                                        "dtype"_a = np.attr("object_"));
    return out.attr("__finalize__")(df);
}

// ISLOGICAL: Python's and NumPy's booleans.
bool logical_value(nb::handle v) {
    if (PyBool_Check(v.ptr())) return true;
    return nb::isinstance(v, numpy().attr("bool_"));
}
NVX_DEF(islogical_row, T::boolean, (x)) { return boolean(logical_value(x)); }
// One answer for a typed column; an object column element by element.
NVX_DEF(islogical_twin, "", (engine), (row_count), (x)) {
    nb::object dtype = getattr_or(x, "dtype", nb::none());
    if (dtype.is_none()) return boolean(logical_value(x));
    if (dtype_kind(x) != 'O' || nb::cast<int>(numpy().attr("ndim")(x)) != 1) {
        return checked(PyObject_RichCompare(dtype.ptr(), import_attr("builtins", "bool").ptr(), Py_EQ));
    }
    nb::object np = numpy();
    nb::object values = np.attr("asarray")(x, "dtype"_a = np.attr("object_"));
    const Py_ssize_t n = nb::cast<Py_ssize_t>(values.attr("__len__")());
    nb::object out = np.attr("zeros")(n, "dtype"_a = "bool");
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (logical_value(values[nb::int_(i)])) out[nb::int_(i)] = true;
    }
    if (!is_exact_series(x)) return out;
    return import_attr("pandas", "Series")(out, "index"_a = x.attr("index"), "name"_a = x.attr("name"))
        .attr("__finalize__")(x);
}

// IS_NTH_ELEMENT: col % nth == 0, by the operands' own operators.
NVX_DEF(is_nth_row, "", (col), (nth)) {
    nb::object rem = checked(PyNumber_Remainder(col.ptr(), nth.ptr()));
    return checked(PyObject_RichCompare(rem.ptr(), nb::int_(0).ptr(), Py_EQ));
}
// Two columns pair by position, on the first one's index.
NVX_DEF(is_nth_twin, "", (engine), (row_count), (col), (nth)) {
    nth = by_position(col, nth);
    nb::object rem = checked(PyNumber_Remainder(col.ptr(), nth.ptr()));
    return checked(PyObject_RichCompare(rem.ptr(), nb::int_(0).ptr(), Py_EQ));
}

// --- comparisons -------------------------------------------------------------------------

// A missing operand (None, NaN, NaT, pd.NA) is neither equal nor ordered, in
// both forms, as the frame library treats missing elements.
template <int Op>
nb::object compare_values(PyObject* x, PyObject* y) {
    Missing missing;
    if (missing(x) || missing(y)) return boolean(Op == Py_NE);
    return checked(PyObject_RichCompare(x, y, Op));
}
NVX_DEF_TEMPLATE((int Op), (Op), compare_row, T::boolean, (col1), (col2)) {
    return compare_values<Op>(col1.ptr(), col2.ptr());
}

constexpr const char* comparison_ufunc(int op) {
    switch (op) {
    case Py_EQ: return "equal";
    case Py_NE: return "not_equal";
    case Py_LT: return "less";
    case Py_LE: return "less_equal";
    case Py_GT: return "greater";
    default: return "greater_equal";
    }
}

// The length of a plain one-dimensional array of a loop kind, -1 for a 0-d
// one (a single value); nothing for any other value.
std::optional<Py_ssize_t> plain_numeric_length(nb::handle v, nb::handle ndarray) {
    if (!is_plain_array(v, ndarray)) return std::nullopt;
    const int ndim = nb::cast<int>(v.attr("ndim"));
    if (ndim > 1 || !kind_of(utf8(v.attr("dtype").attr("str")))) return std::nullopt;
    if (ndim == 0) return -1;
    const Py_ssize_t n = PyObject_Length(v.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

// NumPy columns (and Series on one index) through NumPy's comparison itself,
// the result in the operands' form: the pandas operator gives the same values
// for them at several times the cost. Everything else by the operands' own
// comparison, which for pandas columns leaves missing elements unequal and
// unordered.
NVX_DEF_TEMPLATE((int Op), (Op), compare_twin, "", (engine), (row_count), (col1), (col2)) {
    // A Python number beside a float16 or float32 column: NumPy rounds the
    // number to the column's width first (0.98654 equals float16 0.98633);
    // Python compares the values as they are, so the column is widened.
    auto plain_number = [](nb::handle v) { return PyFloat_CheckExact(v.ptr()) || PyLong_CheckExact(v.ptr()); };
    if (plain_number(col2) && narrow_float_dtype(col1).is_valid()) col1 = in_double_precision(col1);
    if (plain_number(col1) && narrow_float_dtype(col2).is_valid()) col2 = in_double_precision(col2);
    nb::handle x = col1, y = col2;
    {
        nb::object np = numpy();
        nb::object ndarray = np.attr("ndarray");
        if (std::optional<Py_ssize_t> n = plain_numeric_length(x, ndarray)) {
            std::optional<Py_ssize_t> m = plain_numeric_length(y, ndarray);
            if (m && (*n < 0 || *m < 0 || *n == *m)) return np.attr(comparison_ufunc(Op))(x, y);
        }
    }
    if (!has_attr(x, "dtype") && !has_attr(y, "dtype")) return compare_values<Op>(x.ptr(), y.ptr());
    // Dates meet numbers in the operands' own comparison (pandas' == gives False,
    // its ordering refuses), which NumPy's comparison refuses for both.
    if (std::optional<NumericColumn> l = numeric_column(x)) {
        if (std::optional<NumericColumn> r = numeric_column(y);
            r && (l->kind == Kind::m8) == (r->kind == Kind::m8) && paired_length(*l, *r)) {
            nb::object result = numpy().attr(comparison_ufunc(Op))(l->array, r->array);
            if (l->scalar && r->scalar) return result;
            return like_inputs(*l, *r, std::move(result));
        }
    }
    // A plain object array (IF's twin gives one) holds None, NaN or pd.NA as
    // objects, which NumPy's comparison counts equal (None == None) or cannot
    // order: compared as the frame library compares an object column, missing
    // elements neither equal nor ordered, the result a plain boolean array.
    if (!is_exact_series(x) && !is_exact_series(y)) {
        nb::object ndarray = numpy().attr("ndarray");
        auto object_column = [&](nb::handle v) {
            return is_plain_array(v, ndarray) && dtype_kind(v) == 'O' && nb::cast<int>(v.attr("ndim")) == 1;
        };
        if (object_column(x) || object_column(y)) {
            nb::object series = import_attr("pandas", "Series");
            auto column = [&](nb::handle v) -> nb::object {
                if (is_plain_array(v, ndarray) && nb::cast<int>(v.attr("ndim")) == 1) return series(v);
                return nb::borrow(v);
            };
            nb::object result = checked(PyObject_RichCompare(column(x).ptr(), column(y).ptr(), Op));
            return result.attr("to_numpy")();
        }
    }
    return checked(PyObject_RichCompare(x.ptr(), y.ptr(), Op));
}

}  // namespace

void add_logic(Catalogue& c) {
    c.category("LOGIC");

    c.row("IF", "Returns one value if a logical test is TRUE and another value if it is FALSE.", sheet("IF"),
          {{"!Logic", W::boolean, "The condition you want to test."},
           {"!If True", W::any, "The value returned when the condition is TRUE."},
           {"!If False", W::any, "The value returned when the condition is FALSE."}},
          W::any)
        .rowwise(if_row)
        .twin(if_twin);
    c.row("AND", "Returns TRUE when all of its conditions are TRUE.", sheet("AND"),
          {{"*Condition", W::boolean, "The conditions you want to test."}}, W::boolean)
        .rowwise(and_row)
        .twin(and_twin);
    c.row("OR", "Returns TRUE when at least one of its conditions is TRUE.", sheet("OR"),
          {{"*Condition", W::boolean, "The conditions you want to test."}}, W::boolean)
        .rowwise(or_row)
        .twin(or_twin);
    c.row("ISERR", "Kept for spreadsheet compatibility only, not for direct use: always FALSE.", kSheetIsFunctions,
          {{"*Input", W::any, "Ignored"}}, W::any)
        .rowwise(never_row);
    c.row("ISERROR", "Kept for spreadsheet compatibility only, not for direct use: always FALSE.", kSheetIsFunctions,
          {{"*Input", W::any, "Ignored"}}, W::any)
        .rowwise(never_row);
    c.row("ISLOGICAL", "Returns TRUE when the value is a logical value, FALSE otherwise.", kSheetIsFunctions,
          {{"Value", W::any, "The value you want to test."}}, W::boolean)
        .rowwise(islogical_row)
        .twin(islogical_twin);
    c.row("IS_NTH_ELEMENT", "Returns TRUE at every nth element and FALSE at all the others.", no_link,
          {{"!Col", W::any, "The column."}, {"!Value", W::integer, "The step n."}}, W::boolean)
        .rowwise(is_nth_row)
        .twin(is_nth_twin);
    c.row("NA", "Always returns None.", sheet("NA"), {}, W::any).rowwise(na_row).twin(na_twin);
    c.row("IFNA",
          "The spreadsheet-compatible form: returns the fallback value when the value is None, else the value "
          "itself. Unlike the spreadsheet, it tests for None, not for a not-available error.",
          sheet("IFNA"),
          {{"!Value", W::any, "The value to test."},
           {"!Value If None", W::any, "The value returned when the value is None."}},
          W::any)
        .rowwise(ifna_row)
        .twin(ifna_twin);
    c.row("NOT", "Reverses the logic of its argument.", sheet("NOT"), {{"!Value", W::boolean, "The value to reverse."}},
          W::boolean)
        .rowwise(not_row)
        .twin(not_twin);
    c.row("TRUE", "Returns the logical value TRUE.", sheet("TRUE"), {}, W::boolean).rowwise(true_row).twin(true_twin);
    c.row("FALSE", "Returns the logical value FALSE.", sheet("FALSE"), {}, W::boolean)
        .rowwise(false_row)
        .twin(false_twin);

    const Entry first{"!Value1", W::any, "The first value."};
    const Entry second{"!Value2", W::any, "The second value."};
    c.row("IS_EQUAL", "Returns TRUE when the two values are equal. The operator == does the same.", frame("Series.eq"),
          {first, second}, W::boolean)
        .rowwise(compare_row<Py_EQ>)
        .twin(compare_twin<Py_EQ>);
    c.row("IS_UNEQUAL", "Returns TRUE when the two values differ. The operator != does the same.", frame("Series.ne"),
          {first, second}, W::boolean)
        .rowwise(compare_row<Py_NE>)
        .twin(compare_twin<Py_NE>);
    c.row("IS_LT_OR_EQ",
          "Returns TRUE when the first value is less than or equal to the second. The operator <= does the same.",
          frame("Series.le"), {first, second}, W::boolean)
        .rowwise(compare_row<Py_LE>)
        .twin(compare_twin<Py_LE>);
    c.row("IS_GT_OR_EQ",
          "Returns TRUE when the first value is greater than or equal to the second. The operator >= does the same.",
          frame("Series.ge"), {first, second}, W::boolean)
        .rowwise(compare_row<Py_GE>)
        .twin(compare_twin<Py_GE>);
    c.row("IS_GREATER_THAN",
          "Returns TRUE when the first value is greater than the second. The operator > does the same.",
          frame("Series.gt"), {first, second}, W::boolean)
        .rowwise(compare_row<Py_GT>)
        .twin(compare_twin<Py_GT>);
    c.row("IS_LESS_THAN", "Returns TRUE when the first value is less than the second. The operator < does the same.",
          frame("Series.lt"), {first, second}, W::boolean)
        .rowwise(compare_row<Py_LT>)
        .twin(compare_twin<Py_LT>);
    c.row("XOR", "Returns the logical exclusive or of all the values. Needs at least 2 parameters", sheet("XOR"),
          {{"*Value", W::boolean, "The conditions you want to test."}}, W::boolean)
        .rowwise(xor_row)
        .twin(xor_twin);
}

}  // namespace nvx::wrangle2
