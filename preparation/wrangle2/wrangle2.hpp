// The pieces of the formula library module. The module body builds the class
// WrangleC2 in one pass: each catalogue row, then the functions it describes.
// A formula is added in its category's source file: its row, its row-wise
// function and its column-wise twin, side by side (see ARCHITECTURE.md).
#pragma once

#include "nvx/nvx.hpp"
#include "preparation/wrangle2/pairing.hpp"

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <bit>
#include <cfenv>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace nvx::wrangle2 {

// The module, for the names the functions look up at call time (module_global).

// ---------------------------------------------------------------------------
// Formula functions: the support layer's functions (nvx::Def, declared beside
// each body by NVX_DEF), stored as static methods of the class.
// ---------------------------------------------------------------------------

// The values a `*args` parameter collected (a tuple), read in place.
class Rest {
public:
    explicit Rest(nb::handle args) : tuple_(args.ptr()) {}
    size_t size() const { return static_cast<size_t>(PyTuple_GET_SIZE(tuple_)); }
    nb::handle operator[](size_t i) const { return PyTuple_GET_ITEM(tuple_, static_cast<Py_ssize_t>(i)); }

private:
    PyObject* tuple_;
};

// Declared-type texts; descriptive only, never checked.
namespace T {
inline constexpr const char* integer = "int";
inline constexpr const char* decimal = "float";
inline constexpr const char* text = "str";
inline constexpr const char* boolean = "bool";
inline constexpr const char* datetime = "datetime";
inline constexpr const char* any = "Any";
inline constexpr const char* int_dec = "Union[int, float]";
inline constexpr const char* dec_int = "Union[float, int]";
inline constexpr const char* int_dec_text = "Union[int, float, str]";
inline constexpr const char* int_dec_bool = "Union[int, float, bool]";
inline constexpr const char* int_dec_none = "Union[int, float, None]";
inline constexpr const char* frame_library = "pd";
inline constexpr const char* engine = "NVXEng";
inline constexpr const char* all_frames = "AllEngineTypes";
}  // namespace T

// ---------------------------------------------------------------------------
// The catalogue and the class namespace.
// ---------------------------------------------------------------------------

// Accepted-types and return-type words of the catalogue.
namespace W {
inline constexpr const char* integer = "Integer";
inline constexpr const char* decimal = "Decimal";
inline constexpr const char* text = "Text";
inline constexpr const char* boolean = "Boolean";
inline constexpr const char* datetime = "DateTime";
inline constexpr const char* any = "Any";
inline constexpr const char* int_dec = "Integer, Decimal";
inline constexpr const char* int_dec_text = "Integer, Decimal, Text";
inline constexpr const char* int_dec_bool = "Integer, Decimal, Boolean";
inline constexpr const char* grid = "GRID";
}  // namespace W

// One parameter entry of a row: tag, accepted types, help text.
struct Entry {
    const char* tag;
    const char* types;
    const char* help;
};

// Help links, by kind.
std::string sheet(const char* function);  // the spreadsheet's page of a function
std::string frame(const char* api);       // a pandas reference page, "Series.str.title"
std::string array(const char* routine);   // a NumPy reference page, "log2"
inline constexpr const char* no_link = "";
extern const char* const kSheetIsFunctions;  // the spreadsheet's page of its IS functions

class Catalogue {
public:
    explicit Catalogue(ClassBuilder& cls) : cls_(cls) {}
    void category(const char* word) { category_ = word; }
    // Builds the next row and appends it to arr_fn (the first row creates it).
    Catalogue& row(const char* name, const char* description, const std::string& help_url,
                   std::initializer_list<Entry> entries, const char* return_type, const char* example = "");
    // The row-wise function of the last row, nvx_<name>, and its twin nvx_<name>_fast.
    Catalogue& rowwise(const Def& def);
    Catalogue& twin(const Def& def);
    // Any other static member, set up in its place in the namespace, with its docstring (none when null).
    void member(const char* name, const Def& def, const char* doc = nullptr);

private:
    ClassBuilder& cls_;
    const char* category_ = "";
    nb::object arr_fn_;
    nb::object row_;  // the last row appended: the docstrings of its functions are read from it
    std::string function_name_;
    size_t twins_ = 0;  // twins set up so far, each with its own entry
};

// The category blocks, in catalogue order.
void add_math(Catalogue& c);
void add_text(Catalogue& c);
void add_logic(Catalogue& c);
void add_datetime(Catalogue& c);
void add_statistics(Catalogue& c);
void add_column_helpers(Catalogue& c);

// ---------------------------------------------------------------------------
// Columns: what twins receive (the loops over them: numeric_kernels.hpp).
// ---------------------------------------------------------------------------

// Element kinds that C++ loops handle; anything else goes to NumPy itself.
enum class Kind { f64, i64, b1, m8 };

// The kind of an array interface type text ("<f8", "<i8", "|b1", "<M8[...]"),
// nothing for any other.
std::optional<Kind> kind_of(const std::string& typestr);

// A function of a standard library module (`math`, `statistics`), looked up the
// first time it is needed and kept: these modules' functions are fixed while the
// process runs. (No function-local static initialiser: the import may let
// another thread in, which would wait for the initialiser while holding the GIL.)
template <Lit Module, Lit Name>
nb::handle library_function() {
    static PyObject* f = nullptr;
    if (!f) f = import_attr(Module.s, Name.s).release().ptr();
    return f;
}

// What stays fixed of NumPy and pandas while the process runs (their types, the
// built-in dtypes, pandas' internal block manager), resolved once for the module
// sys.modules holds. The module is read from sys.modules at every call (one
// dictionary look-up); another module found there is resolved anew. Null while
// the module is not loaded. References are kept for the process's life.
struct NumpyObjects {
    PyObject* module;
    PyTypeObject* ndarray;
    PyObject* int64_dtype;  // numpy.dtype("int64"): built-in dtypes are singletons
    PyObject* float64;      // the scalar types
    PyObject* int64;
    PyObject* bool_;
    PyObject* integer;  // numpy.integer
    // NumPy's own integer scalar types ("bhilqBHILQ"), and each one's minimum (0 for the unsigned)
    PyObject* int_types[10];
    long long int_min[10];
};
const NumpyObjects* numpy_objects();
// The same, NumPy imported first when it is not loaded.
const NumpyObjects& numpy_imported();
struct PandasObjects {
    PyObject* module;
    PyTypeObject* series;
    PyObject* managers;  // pandas.core.internals.managers where loaded with pandas, else null
};
const PandasObjects* pandas_objects();

// A column's values as a flat NumPy buffer, kept alive while in use. A single
// value (a NumPy scalar or 0-d array of these kinds, an exact Python float or
// bool, an exact int that fits int64) is a column of one element marked
// `scalar`: NumPy gives a scalar back for it, and a binary loop broadcasts it.
struct NumericColumn {
    Kind kind;
    const std::byte* data;
    Py_ssize_t length;
    Py_ssize_t stride;  // in bytes
    nb::object array;   // the ndarray that owns the buffer
    nb::object series;  // the pandas Series it came from, or None
    bool scalar = false;
    nb::object pin;  // keeps `data` where it is (pin_buffer)
};

// What keeps an ndarray's buffer where it is while C++ holds a pointer into it
// across Python calls (an element's int(), a str subclass's method, a
// callback): a weak reference to the array and to each ndarray it views, since
// NumPy refuses to resize (refcheck=False too) an array that one refers to.
// Held as long as the pointer is read.
nb::object pin_buffer(nb::handle array);

// An exact pandas Series with a NumPy dtype, an exact ndarray of one dimension,
// or a single value as above, of float64, int64, bool or datetime64; nothing
// for any other value (lists, extension dtypes, subclasses, other libraries).
std::optional<NumericColumn> numeric_column(nb::handle value);

// A new one-dimensional ndarray of the given type, and where to write it.
struct NewArray {
    nb::object array;
    std::byte* data;
};
NewArray new_array(const char* typestr, Py_ssize_t length);

// The result in the form NumPy's routine gives for the input: a Series on the
// input's index and name with its attrs (__finalize__), a NumPy scalar for a
// single value, or the array itself.
nb::object like_input(const NumericColumn& in, nb::object result_array);
// A Series holding `values` on `index` (the object itself) and `name`, built as pandas' constructor
// builds one from an array it holds as it is (a block manager over the array, not copied), where this
// pandas has the private constructors and `first` (an exact Series) is held by one, without the
// constructor's checks, which cost most of a short column's time; else nothing (the caller takes the
// constructor). Held as it is: a plain ndarray of numbers or bools as long as the index, or
// (`extension`, the caller vouching) a pandas extension array as long as the index.
nb::object series_on(nb::handle first, nb::handle index, nb::handle name, nb::object values, bool extension);
// The same for two operands: the first Series among them decides (its index and
// attrs; the name both share, else None), then a scalar when both are single
// values, else the array.
nb::object like_inputs(const NumericColumn& a, const NumericColumn& b, nb::object result_array);

// OverflowError("integer overflow in <formula>"), for integer loops whose result
// does not fit int64 (NumPy would wrap around silently).
[[noreturn]] void raise_int_overflow(const char* formula);

// A float64 or int64 column (or single value) through NumPy's ufunc `name` into
// a new float64 array (out=), so a chain of steps can continue in that array
// (COT's division, ACOT's subtraction); nothing for other values.
struct FloatResult {
    NumericColumn in;
    nb::object array;
};
std::optional<FloatResult> float_ufunc(nb::handle col, const char* name);

// Whether a value is a Dask Series (by its type's name and module: Dask need
// not be loaded), and such a column brought into memory as the pandas step
// sees its frame's columns: the pandas Series of its compute(), on rows 0 ..
// n - 1, its texts the column they were made from (object, or pandas' "str"
// where it infers strings). A column over other partitions than pandas' (cuDF)
// comes back as it is.
bool is_dask_series(nb::handle value);
nb::object in_memory_column(nb::handle value);

// Whether pandas infers its "str" dtype for texts: always from pandas 3 on, by
// the future.infer_string option before.
bool infers_strings();

// The array module for a twin's first column: CuPy for a GPU column (its type
// named "cudf..." or "cupy...") when CuPy imports, else NumPy.
nb::object array_module(nb::handle first_column);
// An integer or bool column or value widened to float64 (pandas' nullable ones
// to Float64) for a routine whose result is a float; anything else as passed.
nb::object float_operand(nb::handle col);
// A bool column or value as int64 (boolean as Int64); anything else as passed.
nb::object int_operand_of_bool(nb::handle col);
bool masked_number_dtype(nb::handle dtype, const char* kinds);
// An integer column beside a Python int its type cannot hold, widened to the
// type NumPy promotes the two to; anything else as passed.
nb::object widened_for_constant(nb::handle col, nb::handle k);
// float16 and float32 columns (NumPy's, pandas' Float32): a formula that
// scales its values first (ROUND, TRUNC) scales in double precision, where the
// column's own width would overflow (656 * 100 is beyond float16), then gives
// the result in the column's width. The column's dtype, else an empty object.
nb::object narrow_float_dtype(nb::handle col);
// The column as float64 (Float64).
nb::object in_double_precision(nb::handle col);

// ---------------------------------------------------------------------------
// Values: missing markers, texts as numbers, the size of exact integers.
// ---------------------------------------------------------------------------

// The missing-value test of the formulas: None, NaN (a float, NumPy floating or
// Decimal NaN), NaT (NumPy's datetime64/timedelta64, pandas') and pd.NA. The
// markers are looked up when made (once per twin call).
class Missing {
public:
    Missing();
    bool operator()(PyObject* v) const;

private:
    nb::object na_, nat_, floating_, datetime64_, timedelta64_, decimal_;
};

// Python's float(text) exactly (PyFloat_FromString: blanks, signs, underscores,
// "inf"/"nan", any decimal digits); nothing when float() raises ValueError.
std::optional<double> text_to_float(nb::handle text);

// log2 |n| for a Python int (0 for 0 and 1 alike); an exact result's size is
// estimated from it before the result is computed.
double int_log2(nb::handle n);
// OverflowError("integer result too large") for an exact integer result
// estimated above 2**24 bits.
inline constexpr double kMaxIntBits = 16777216.0;
void limit_int_bits(double estimated_bits);

}  // namespace nvx::wrangle2
