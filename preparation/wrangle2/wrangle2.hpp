// The pieces of the formula library module. The module body builds the class
// WrangleC2 in one pass: each catalogue row, then the functions it describes.
// A formula is added in its category's source file: its row, its row-wise
// function and its column-wise twin, side by side (see ARCHITECTURE.md).
#pragma once

#include "nvx/nvx.hpp"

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
// Columns: what twins receive, and the C++ loops over NumPy buffers.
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
// The name pandas gives the result of two Series: the one they share, else None
// (names that cannot be compared are not shared).
nb::object shared_name(nb::handle a, nb::handle b);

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
// The same for two operands: the first Series among them decides (its index and
// attrs; the name both share, else None), then a scalar when both are single
// values, else the array.
nb::object like_inputs(const NumericColumn& a, const NumericColumn& b, nb::object result_array);

// The second of two Series paired with the first by position: itself on the
// first one's index object (ValueError for unequal lengths), as twins combine
// columns; any other pair's second value as it is.
nb::object by_position(nb::handle col1, nb::handle col2);

// OverflowError("integer overflow in <formula>"), for integer loops whose result
// does not fit int64 (NumPy would wrap around silently).
[[noreturn]] void raise_int_overflow(const char* formula);

// Runs body(begin, end) over [0, length) in chunks with the GIL released,
// re-taking it between chunks to check for interrupts (KeyboardInterrupt and
// other signal handlers' errors propagate as nb::python_error).
// A body returning bool stops the loop by returning false (its result is
// known to go to NumPy: the rest need not be computed).
inline constexpr Py_ssize_t kChunk = Py_ssize_t(1) << 18;
template <typename F>
void in_chunks(Py_ssize_t length, F&& body) {
    for (Py_ssize_t begin = 0; begin < length; begin += kChunk) {
        Py_ssize_t end = std::min(length, begin + kChunk);
        bool more = true;
        {
            nb::gil_scoped_release released;
            if constexpr (std::is_same_v<decltype(body(begin, end)), bool>) more = body(begin, end);
            else body(begin, end);
        }
        check_signals();
        if (!more) return;
    }
}

// Whether the machine has AVX2: the loops over contiguous buffers have a copy
// compiled for it (four lanes instead of two), chosen at run time, since the
// build targets the baseline instruction set. The copies give the same bits:
// the same operations, no FMA, nothing contracted (-ffp-contract=off).
inline bool has_avx2() {
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes;
}

// The floating-point flags NumPy reports as warnings (invalid value, division by
// zero, overflow) or, under np.errstate(under="raise"), as errors (underflow):
// cleared when made, tested after a loop. A loop that raised
// one hands its kind back to NumPy, which recomputes and warns (or raises) as
// np.errstate says. Loops compare with std::isless & co., which raise no flag
// for NaN.
class FpFlags {
public:
    static constexpr int watched = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW;
    FpFlags() { std::feclearexcept(watched); }
    bool raised() const { return std::fetestexcept(watched) != 0; }
};

// What an element loop can report besides its value: an element it cannot give
// as NumPy does (the whole kind goes to NumPy), or an integer result beyond
// int64 (OverflowError naming the formula). A loop that reports takes it as a
// second parameter: [](int64_t v, Report& r) { ... }. A loop meant to vectorise
// reports overflow without a branch or a 64-bit comparison (the baseline
// instruction set has none): it ORs into `overflow_bits` a word whose sign bit
// says the result is beyond int64 (r.overflow_bits |= n & v, for n = -v).
struct Report {
    bool to_numpy = false;
    bool overflow = false;
    uint64_t overflow_bits = 0;
};

// static_cast<double>(v) by exact 32-bit halves and one rounding in their sum,
// in operations the baseline instruction set has for vectors (it has no vector
// conversion from int64), so a loop converting int64 elements vectorises; in a
// loop that does not, the plain conversion is cheaper.
inline double as_double(int64_t v) {
    const uint64_t u = static_cast<uint64_t>(v) ^ 0x8000000000000000ull;  // v + 2**63
    // 2**84 + (u >> 32) * 2**32, less 2**84 + 2**63 + 2**52: exact.
    const double high = std::bit_cast<double>((u >> 32) | 0x4530000000000000ull) - 0x1.00000801p84;
    return high + std::bit_cast<double>((u & 0xffffffffull) | 0x4330000000000000ull);  // + 2**52 + low half
}

struct LoopOptions {
    const char* formula = "";  // named in the integer-overflow error
    bool plain_array = false;  // a plain array (or scalar) even for a Series
};

// Element-wise loops over one numeric column, one per kind; the result type of
// each loop is its return type (double, int64_t or bool). `nullptr` for a kind
// means no loop: `unary` returns nothing and the twin computes with NumPy.
template <typename F64, typename I64, typename B1>
struct UnaryLoops {
    F64 f64;  // double -> ...
    I64 i64;  // int64_t -> ...
    B1 b1;    // bool -> ...
};
template <typename F64, typename I64, typename B1>
UnaryLoops(F64, I64, B1) -> UnaryLoops<F64, I64, B1>;

template <typename F64, typename I64, typename B1>
std::optional<nb::object> unary(const NumericColumn& in, const UnaryLoops<F64, I64, B1>& loops,
                                const LoopOptions& options = {});
template <typename F64, typename I64, typename B1>
std::optional<nb::object> unary(nb::handle col, const UnaryLoops<F64, I64, B1>& loops,
                                const LoopOptions& options = {}) {
    std::optional<NumericColumn> in = numeric_column(col);
    if (!in) return std::nullopt;
    return unary(*in, loops, options);
}

// Element-wise loops over two operands (columns or single values), by the kinds
// NumPy's promotion gives: any float64 operand makes both doubles (ff), two
// int64 operands int64 (ii), two bools bool (bb). Mixed bool and number
// operands, and `nullptr` loops, go to NumPy. Two columns take the C++ path only
// when no index alignment is involved: two Series on the same index object, or
// columns of one length; otherwise pandas aligns them through NumPy's routine.
template <typename FF, typename II, typename BB>
struct BinaryLoops {
    FF ff;  // (double, double) -> ...
    II ii;  // (int64_t, int64_t) -> ...
    BB bb;  // (bool, bool) -> ...
};
template <typename FF, typename II, typename BB>
BinaryLoops(FF, II, BB) -> BinaryLoops<FF, II, BB>;

template <typename FF, typename II, typename BB>
std::optional<nb::object> binary(nb::handle a, nb::handle b, const BinaryLoops<FF, II, BB>& loops,
                                 const LoopOptions& options = {});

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

// ---------------------------------------------------------------------------
// Loop templates.
// ---------------------------------------------------------------------------

namespace loops {

template <typename T>
constexpr const char* typestr();
template <>
constexpr const char* typestr<double>() {
    return "<f8";
}
template <>
constexpr const char* typestr<int64_t>() {
    return "<i8";
}
template <>
constexpr const char* typestr<bool>() {
    return "|b1";
}

template <typename F, typename... V>
decltype(auto) call(F& f, Report& r, V... v) {
    if constexpr (std::is_invocable_v<F&, V..., Report&>) return f(v..., r);
    else return f(v...);
}
template <typename F, typename... V>
using result_t = std::decay_t<decltype(call(std::declval<F&>(), std::declval<Report&>(), std::declval<V>()...))>;

// The loop over a contiguous buffer (one the compiler vectorises), in its
// baseline and AVX2 copies; the loop takes its Report as a local, so that it
// stays in registers. The result is always a new array, so it never overlaps
// the input (__restrict: each vector is loaded once, no overlap test), and two
// vectors a turn keep the store port busy: without both, an int64 pass ran
// 20-30% behind NumPy's on data in L2.
template <typename In, typename Out, typename F>
[[gnu::always_inline]] inline void flat_map_body(const In* __restrict v, Out* __restrict out, Py_ssize_t begin,
                                                 Py_ssize_t end, F& f, Report& report) {
    Report r;
#pragma GCC unroll 2
    for (Py_ssize_t i = begin; i < end; ++i) out[i] = call(f, r, v[i]);
    report = r;
}
template <typename In, typename Out, typename F>
void flat_map(const In* v, Out* out, Py_ssize_t begin, Py_ssize_t end, F& f, Report& r) {
    flat_map_body(v, out, begin, end, f, r);
}
// A step may bring its own AVX2 loop, `f.avx2(v, out, begin, end, report)`
// (setting `report` as flat_map_body does), for what the compiler does not find
// in the element step (SQUARE's 32-bit products).
template <typename In, typename Out, typename F>
[[gnu::target("avx2")]] void flat_map_avx2(const In* v, Out* out, Py_ssize_t begin, Py_ssize_t end, F& f, Report& r) {
    if constexpr (requires { f.avx2(v, out, begin, end, r); }) f.avx2(v, out, begin, end, r);
    else flat_map_body(v, out, begin, end, f, r);
}

template <typename In, typename Out, typename F>
void map_range(const NumericColumn& in, Out* out, Py_ssize_t begin, Py_ssize_t end, F& f, Report& report) {
    Report r;
    if (in.stride == static_cast<Py_ssize_t>(sizeof(In)) && reinterpret_cast<uintptr_t>(in.data) % alignof(In) == 0) {
        const In* v = reinterpret_cast<const In*>(in.data);
        if (has_avx2()) flat_map_avx2(v, out, begin, end, f, r);
        else flat_map(v, out, begin, end, f, r);
    } else {
        const std::byte* p = in.data + begin * in.stride;
        for (Py_ssize_t i = begin; i < end; ++i, p += in.stride) {
            In v;
            std::memcpy(&v, p, sizeof v);
            out[i] = call(f, r, v);
        }
    }
    report.to_numpy |= r.to_numpy;
    report.overflow |= r.overflow || (r.overflow_bits >> 63);
}

nb::object give_back(const NumericColumn& in, nb::object array, const LoopOptions& options);

template <typename In, typename F>
std::optional<nb::object> run_unary(const NumericColumn& in, F& f, const LoopOptions& options) {
    if constexpr (std::is_same_v<F, std::nullptr_t>) {
        return std::nullopt;
    } else {
        using Out = result_t<F, In>;
        NewArray out = new_array(typestr<Out>(), in.length);
        Out* o = reinterpret_cast<Out*>(out.data);
        Report report;
        FpFlags flags;
        in_chunks(in.length, [&](Py_ssize_t begin, Py_ssize_t end) {
            map_range<In>(in, o, begin, end, f, report);
            return !report.overflow && !report.to_numpy && !flags.raised();
        });
        if (report.overflow) raise_int_overflow(options.formula);
        if (report.to_numpy || flags.raised()) return std::nullopt;
        return give_back(in, std::move(out.array), options);
    }
}

// One operand of a binary loop: its buffer read as S, computed as C; a single
// value is broadcast (step 0).
template <typename S, typename C>
struct Operand {
    const std::byte* p;
    Py_ssize_t stride;
    C operator[](Py_ssize_t i) const {
        S v;
        std::memcpy(&v, p + i * stride, sizeof v);
        return static_cast<C>(v);
    }
};

// The loops over two contiguous buffers, or one and a single value
// (broadcast 1: the first operand is single, 2: the second), in their baseline
// and AVX2 copies; as flat_map_body, the result overlaps neither operand (the
// operands may be one buffer: both are only read).
template <typename C, typename Sa, typename Sb, typename Out, typename F>
[[gnu::always_inline]] inline void flat_map2_body(const Sa* __restrict va, const Sb* __restrict vb, int broadcast,
                                                  Out* __restrict out, Py_ssize_t begin, Py_ssize_t end, F& f,
                                                  Report& report) {
    Report r;
    if (broadcast == 1) {
        const C x = static_cast<C>(va[0]);
#pragma GCC unroll 2
        for (Py_ssize_t i = begin; i < end; ++i) out[i] = call(f, r, x, static_cast<C>(vb[i]));
    } else if (broadcast == 2) {
        const C y = static_cast<C>(vb[0]);
#pragma GCC unroll 2
        for (Py_ssize_t i = begin; i < end; ++i) out[i] = call(f, r, static_cast<C>(va[i]), y);
    } else {
#pragma GCC unroll 2
        for (Py_ssize_t i = begin; i < end; ++i) out[i] = call(f, r, static_cast<C>(va[i]), static_cast<C>(vb[i]));
    }
    report = r;
}
template <typename C, typename Sa, typename Sb, typename Out, typename F>
void flat_map2(const Sa* va, const Sb* vb, int broadcast, Out* out, Py_ssize_t begin, Py_ssize_t end, F& f, Report& r) {
    flat_map2_body<C>(va, vb, broadcast, out, begin, end, f, r);
}
template <typename C, typename Sa, typename Sb, typename Out, typename F>
[[gnu::target("avx2")]] void flat_map2_avx2(const Sa* va, const Sb* vb, int broadcast, Out* out, Py_ssize_t begin,
                                            Py_ssize_t end, F& f, Report& r) {
    flat_map2_body<C>(va, vb, broadcast, out, begin, end, f, r);
}

template <typename Sa, typename Sb, typename C, typename Out, typename F>
void map2_range(const NumericColumn& a, const NumericColumn& b, Out* out, Py_ssize_t begin, Py_ssize_t end, F& f,
                Report& report) {
    Report r;
    const bool a_flat = a.scalar || a.stride == static_cast<Py_ssize_t>(sizeof(Sa));
    const bool b_flat = b.scalar || b.stride == static_cast<Py_ssize_t>(sizeof(Sb));
    const bool aligned = reinterpret_cast<uintptr_t>(a.data) % alignof(Sa) == 0 &&
                         reinterpret_cast<uintptr_t>(b.data) % alignof(Sb) == 0;
    if (a_flat && b_flat && aligned) {
        const Sa* va = reinterpret_cast<const Sa*>(a.data);
        const Sb* vb = reinterpret_cast<const Sb*>(b.data);
        const int broadcast = a.scalar && !b.scalar ? 1 : b.scalar && !a.scalar ? 2 : 0;
        if (has_avx2()) flat_map2_avx2<C>(va, vb, broadcast, out, begin, end, f, r);
        else flat_map2<C>(va, vb, broadcast, out, begin, end, f, r);
    } else {
        Operand<Sa, C> x{a.data, a.scalar ? 0 : a.stride};
        Operand<Sb, C> y{b.data, b.scalar ? 0 : b.stride};
        for (Py_ssize_t i = begin; i < end; ++i) out[i] = call(f, r, x[i], y[i]);
    }
    report.to_numpy |= r.to_numpy;
    report.overflow |= r.overflow || (r.overflow_bits >> 63);
}

// Whether two operands can be computed element by element without alignment,
// and the result's length.
std::optional<Py_ssize_t> paired_length(const NumericColumn& a, const NumericColumn& b);

template <typename Sa, typename Sb, typename C, typename F>
std::optional<nb::object> run_binary(const NumericColumn& a, const NumericColumn& b, Py_ssize_t length, F& f,
                                     const LoopOptions& options) {
    if constexpr (std::is_same_v<F, std::nullptr_t>) {
        return std::nullopt;
    } else {
        using Out = result_t<F, C, C>;
        NewArray out = new_array(typestr<Out>(), length);
        Out* o = reinterpret_cast<Out*>(out.data);
        Report report;
        FpFlags flags;
        in_chunks(length, [&](Py_ssize_t begin, Py_ssize_t end) {
            map2_range<Sa, Sb, C>(a, b, o, begin, end, f, report);
            // An integer pass goes on after an element for NumPy (a zero divisor): an
            // overflow further on is still refused, where NumPy would wrap it around.
            return !report.overflow && !(report.to_numpy && !std::is_integral_v<Out>) && !flags.raised();
        });
        if (report.overflow) raise_int_overflow(options.formula);
        if (report.to_numpy || flags.raised()) return std::nullopt;
        if (options.plain_array) return a.scalar && b.scalar ? out.array.attr("__getitem__")(0) : out.array;
        return like_inputs(a, b, std::move(out.array));
    }
}

}  // namespace loops

template <typename F64, typename I64, typename B1>
std::optional<nb::object> unary(const NumericColumn& in, const UnaryLoops<F64, I64, B1>& l,
                                const LoopOptions& options) {
    UnaryLoops<F64, I64, B1> f = l;
    switch (in.kind) {
    case Kind::f64: return loops::run_unary<double>(in, f.f64, options);
    case Kind::i64: return loops::run_unary<int64_t>(in, f.i64, options);
    case Kind::b1: return loops::run_unary<bool>(in, f.b1, options);
    default: return std::nullopt;
    }
}

template <typename FF, typename II, typename BB>
std::optional<nb::object> binary(nb::handle a_value, nb::handle b_value, const BinaryLoops<FF, II, BB>& l,
                                 const LoopOptions& options) {
    std::optional<NumericColumn> a = numeric_column(a_value);
    if (!a) return std::nullopt;
    std::optional<NumericColumn> b = numeric_column(b_value);
    if (!b) return std::nullopt;
    std::optional<Py_ssize_t> length = loops::paired_length(*a, *b);
    if (!length) return std::nullopt;
    BinaryLoops<FF, II, BB> f = l;
    const Kind ka = a->kind, kb = b->kind;
    if (ka == Kind::f64 && kb == Kind::f64)
        return loops::run_binary<double, double, double>(*a, *b, *length, f.ff, options);
    if (ka == Kind::f64 && kb == Kind::i64)
        return loops::run_binary<double, int64_t, double>(*a, *b, *length, f.ff, options);
    if (ka == Kind::i64 && kb == Kind::f64)
        return loops::run_binary<int64_t, double, double>(*a, *b, *length, f.ff, options);
    if (ka == Kind::i64 && kb == Kind::i64)
        return loops::run_binary<int64_t, int64_t, int64_t>(*a, *b, *length, f.ii, options);
    if (ka == Kind::b1 && kb == Kind::b1) return loops::run_binary<bool, bool, bool>(*a, *b, *length, f.bb, options);
    return std::nullopt;
}

}  // namespace nvx::wrangle2
