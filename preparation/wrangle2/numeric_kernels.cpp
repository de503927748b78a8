// The non-template parts of numeric_kernels.hpp: the int64 and float64 reads
// of the dispatch, the result of a unary pass in its input's form, and the
// reduction across stacked columns.
#include "preparation/wrangle2/numeric_kernels.hpp"

#include <cmath>
#include <vector>

namespace nvx::wrangle2 {

std::optional<NumericColumn> int64_column(nb::handle col) {
    const NumpyObjects* numpy = numpy_objects();
    // Identity, not equality, decides here, so a column whose dtype merely compares equal to int64
    // gets nothing.
    if (!numpy || !getattr_or(col, "dtype", nb::none()).is(numpy->int64_dtype)) return std::nullopt;
    std::optional<NumericColumn> in = numeric_column(col);
    if (!in || in->kind != Kind::i64) return std::nullopt;
    return in;
}

std::optional<NumericColumn> float64_series(nb::handle col) {
    std::optional<NumericColumn> in = numeric_column(col);
    // The series test turns away a bare float64 array, which numeric_column can also read.
    if (!in || in->kind != Kind::f64 || in->series.is_none()) return std::nullopt;
    return in;
}

TwinColumn::TwinColumn(nb::handle col) : col_(col) {
    const PandasObjects* pandas = pandas_objects();
    // The exact type is compared, so an instance of a Series subclass is not read here; int64()
    // and float64_series() then each read it afresh. col_ is a borrowed handle: the caller keeps
    // the column alive.
    own_series_ = pandas && Py_TYPE(col.ptr()) == pandas->series;
    if (own_series_) read_ = numeric_column(col);
}

std::optional<NumericColumn> TwinColumn::int64() const {
    if (!own_series_) return int64_column(col_);
    if (read_ && read_->kind == Kind::i64 && read_->array.attr(interned<"dtype">()).is(numpy_imported().int64_dtype))
        return read_;
    return std::nullopt;
}

std::optional<NumericColumn> TwinColumn::float64_series() const {
    if (!own_series_) return ::nvx::wrangle2::float64_series(col_);
    if (read_ && read_->kind == Kind::f64) return read_;
    return std::nullopt;
}

namespace loops {

nb::object give_back(const NumericColumn& in, nb::object array, const LoopOptions& options) {
    // A single value was computed as a one-element array, so element 0 unwraps it.
    if (options.plain_array) return in.scalar ? array.attr("__getitem__")(0) : array;
    return like_input(in, std::move(array));
}

}  // namespace loops

namespace {

template <Fold F>
void fold_value(double& acc, double v) {
    if constexpr (F == Fold::sum) acc += v;
    else if constexpr (F == Fold::nansum) acc += std::isnan(v) ? 0.0 : v;
    else if constexpr (F == Fold::prod) acc *= v;
    else acc *= std::isnan(v) ? 1.0 : v;
}

template <Fold F, typename T>
void fold_range(const NumericColumn& c, double* out, Py_ssize_t begin, Py_ssize_t end) {
    // Typed access needs both adjacent and aligned elements; other layouts are copied out
    // bytewise, which works at any address and stride.
    if (c.stride == static_cast<Py_ssize_t>(sizeof(T)) && reinterpret_cast<uintptr_t>(c.data) % alignof(T) == 0) {
        const T* v = reinterpret_cast<const T*>(c.data);
        for (Py_ssize_t i = begin; i < end; ++i) fold_value<F>(out[i], static_cast<double>(v[i]));
        return;
    }
    const std::byte* p = c.data + begin * c.stride;
    for (Py_ssize_t i = begin; i < end; ++i, p += c.stride) {
        T v;
        std::memcpy(&v, p, sizeof v);
        fold_value<F>(out[i], static_cast<double>(v));
    }
}

}  // namespace

template <Fold F>
std::optional<nb::object> fold_columns(nb::handle list) {
    const Py_ssize_t k = nb::len(list);
    // The length is later taken from the first column, so there must be one.
    if (k == 0) return std::nullopt;
    std::vector<NumericColumn> columns;
    columns.reserve(static_cast<size_t>(k));
    for (Py_ssize_t j = 0; j < k; ++j) {
        // PyList_GET_ITEM checks neither type nor bounds: the argument must be a real list.
        std::optional<NumericColumn> c = numeric_column(nb::handle(PyList_GET_ITEM(list.ptr(), j)));
        if (!c || c->scalar || c->kind == Kind::m8) return std::nullopt;
        // Every column is read up to the first one's length, so a shorter one would be read past
        // its end.
        if (!columns.empty() && c->length != columns.front().length) return std::nullopt;
        columns.push_back(std::move(*c));
    }
    const Py_ssize_t n = columns.front().length;
    NewArray out = new_array("<f8", n);
    double* o = reinterpret_cast<double*>(out.data);
    constexpr double identity = F == Fold::prod || F == Fold::nanprod ? 1.0 : 0.0;
    constexpr Py_ssize_t block = 4096;  // the result block stays in cache while the columns stream through it
    // Made just before the loop, so flags left by earlier work don't count.
    FpFlags flags;
    in_chunks(n, [&](Py_ssize_t begin, Py_ssize_t end) {
        for (Py_ssize_t b = begin; b < end; b += block) {
            Py_ssize_t e = std::min(end, b + block);
            std::fill(o + b, o + e, identity);
            // Columns stay outermost because rounding depends on order: 1e16, 1, -1e16 sums to 0,
            // but 1e16, -1e16, 1 to 1.
            for (const NumericColumn& c : columns) {
                switch (c.kind) {
                case Kind::f64: fold_range<F, double>(c, o, b, e); break;
                // Each int64 becomes a double before folding, so 2**53 + 1 enters as 2**53.
                case Kind::i64: fold_range<F, int64_t>(c, o, b, e); break;
                default: fold_range<F, bool>(c, o, b, e); break;
                }
            }
        }
    });
    // Flags are sticky, so one test covers all chunks: 1e308 + 1e308 anywhere discards the whole
    // result, while an infinity already in the input plus 1 raises nothing.
    if (flags.raised()) return std::nullopt;  // NumPy recomputes: its warnings, np.errstate
    return std::move(out.array);
}
// The template's body is visible only here, so a new Fold needs its own instantiation to link.
template std::optional<nb::object> fold_columns<Fold::sum>(nb::handle);
template std::optional<nb::object> fold_columns<Fold::nansum>(nb::handle);
template std::optional<nb::object> fold_columns<Fold::prod>(nb::handle);
template std::optional<nb::object> fold_columns<Fold::nanprod>(nb::handle);

}  // namespace nvx::wrangle2
