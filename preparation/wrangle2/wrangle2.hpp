// The pieces of the formula library module. The module body builds the class
// WrangleC2 in one pass: each catalogue row, then the functions it describes.
// A formula is added in its category's source file: its row, its row-wise
// function and its column-wise twin, side by side (see ARCHITECTURE.md).
#pragma once

#include "nvx/nvx.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace nvx::wrangle2 {

// The module, for the names the functions look up at call time (module_global).
extern nb::handle Module;

// ---------------------------------------------------------------------------
// Formula functions: callables with Python's argument binding.
// ---------------------------------------------------------------------------

// The values of one call, bound to the function's parameters in their order
// (defaults filled in), and the values collected by a `*args` parameter.
class Args {
public:
    Args(PyObject* const* values, size_t count, PyObject* const* rest, size_t rest_count)
        : values_(values), count_(count), rest_(rest), rest_count_(rest_count) {}
    nb::handle operator[](size_t i) const { return values_[i]; }
    PyObject* raw(size_t i) const { return values_[i]; }
    size_t size() const { return count_; }
    size_t rest_size() const { return rest_count_; }
    nb::handle rest(size_t i) const { return rest_[i]; }
    nb::tuple rest_tuple() const;  // what `*args` would hold

private:
    PyObject* const* values_;
    size_t count_;
    PyObject* const* rest_;
    size_t rest_count_;
};

using Body = nb::object (*)(const Args&);

// One parameter: required, with a constant default (integer, None or text), or
// the one that collects any number of further values given by position.
struct Param {
    enum class Kind { required, int_default, none_default, text_default, rest };
    const char* name;
    Kind kind = Kind::required;
    long long int_value = 0;
    const char* text_value = nullptr;
};
inline Param req(const char* name) { return {name}; }
inline Param opt(const char* name, long long value) { return {name, Param::Kind::int_default, value}; }
inline Param opt_none(const char* name) { return {name, Param::Kind::none_default}; }
inline Param opt_text(const char* name, const char* value) { return {name, Param::Kind::text_default, 0, value}; }
inline Param rest(const char* name) { return {name, Param::Kind::rest}; }

// A declared type: parameter name (or "return") and its text.
struct Declared {
    const char* name;
    const char* type;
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
inline constexpr const char* int_dec_text = "Union[int, float, str]";
inline constexpr const char* int_dec_bool = "Union[int, float, bool]";
inline constexpr const char* int_dec_none = "Union[int, float, None]";
inline constexpr const char* frame_library = "pd";
inline constexpr const char* engine = "NVXEng";
inline constexpr const char* all_frames = "AllEngineTypes";
}  // namespace T

// Creates a function object named `name`, qualified `qualname`, of this module.
nb::object make_function(const char* name, const std::string& qualname, std::initializer_list<Param> params,
                         std::initializer_list<Declared> declared, Body body);
void define_function_type(nb::module_& m);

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
std::string sheet(const char* function);   // the spreadsheet's page of a function
std::string frame(const char* api);        // a pandas reference page, "Series.str.title"
std::string array(const char* routine);    // a NumPy reference page, "log2"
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
    Catalogue& rowwise(Body body, std::initializer_list<Param> params, std::initializer_list<Declared> declared = {});
    Catalogue& twin(Body body, std::initializer_list<Param> params, std::initializer_list<Declared> declared = {});
    // Any other static member, set up in its place in the namespace.
    void member(const char* name, Body body, std::initializer_list<Param> params,
                std::initializer_list<Declared> declared = {});

private:
    ClassBuilder& cls_;
    const char* category_ = "";
    nb::object arr_fn_;
    std::string function_name_;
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

// A column's values as a flat NumPy buffer, kept alive while in use.
struct NumericColumn {
    Kind kind;
    const std::byte* data;
    Py_ssize_t length;
    Py_ssize_t stride;       // in bytes
    nb::object array;        // the ndarray that owns the buffer
    nb::object series;       // the pandas Series it came from, or None for an ndarray
};

// A pandas Series or NumPy array of exactly those types, with a numeric dtype
// that C++ loops handle; nothing for any other value.
std::optional<NumericColumn> numeric_column(nb::handle value);

// A new one-dimensional ndarray of the given type, and where to write it.
struct NewArray {
    nb::object array;
    std::byte* data;
};
NewArray new_array(const char* typestr, Py_ssize_t length);

// The result in the input's form: a Series on the input's index and name (as
// NumPy's routines give for a Series), or the array itself.
nb::object like_input(const NumericColumn& in, nb::object result_array);

// Element-wise loops over one numeric column; each loop is given the kinds it
// handles. A kind without a loop (or a value that is not such a column) makes
// `unary` return nothing, and the twin computes with the array module.
template <typename F64, typename I64, typename B1>
struct UnaryLoops {
    F64 f64;  // double -> double
    I64 i64;  // int64_t -> int64_t
    B1 b1;    // bool -> bool
};
template <typename F64, typename I64, typename B1>
std::optional<nb::object> unary(nb::handle col, const UnaryLoops<F64, I64, B1>& loops);

// The array module for a twin's first column: CuPy for a GPU column (its type
// named "cudf..." or "cupy...") when CuPy imports, else NumPy.
nb::object array_module(nb::handle first_column);

// ---------------------------------------------------------------------------

template <typename Out, typename In, typename F>
static void map_values(const NumericColumn& in, std::byte* out, F f) {
    const std::byte* p = in.data;
    Out* o = reinterpret_cast<Out*>(out);
    if (in.stride == static_cast<Py_ssize_t>(sizeof(In)) &&
        reinterpret_cast<uintptr_t>(p) % alignof(In) == 0) {
        const In* v = reinterpret_cast<const In*>(p);  // contiguous: a loop the compiler vectorises
        for (Py_ssize_t i = 0; i < in.length; ++i) o[i] = f(v[i]);
        return;
    }
    for (Py_ssize_t i = 0; i < in.length; ++i, p += in.stride) {
        In v;
        std::memcpy(&v, p, sizeof v);
        o[i] = f(v);
    }
}

template <typename F64, typename I64, typename B1>
std::optional<nb::object> unary(nb::handle col, const UnaryLoops<F64, I64, B1>& loops) {
    std::optional<NumericColumn> in = numeric_column(col);
    if (!in) return std::nullopt;
    NewArray out;
    switch (in->kind) {
    case Kind::f64:
        if constexpr (std::is_same_v<F64, std::nullptr_t>) return std::nullopt;
        else {
            out = new_array("<f8", in->length);
            nb::gil_scoped_release released;
            map_values<double, double>(*in, out.data, loops.f64);
        }
        break;
    case Kind::i64:
        if constexpr (std::is_same_v<I64, std::nullptr_t>) return std::nullopt;
        else {
            out = new_array("<i8", in->length);
            nb::gil_scoped_release released;
            map_values<int64_t, int64_t>(*in, out.data, loops.i64);
        }
        break;
    case Kind::b1:
        if constexpr (std::is_same_v<B1, std::nullptr_t>) return std::nullopt;
        else {
            out = new_array("|b1", in->length);
            nb::gil_scoped_release released;
            map_values<bool, bool>(*in, out.data, loops.b1);
        }
        break;
    default:
        return std::nullopt;
    }
    return like_input(*in, std::move(out.array));
}

}  // namespace nvx::wrangle2
