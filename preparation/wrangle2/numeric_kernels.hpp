// The column-wise loop machinery, written once for every formula, which gives
// only its element steps:
// - The dtype dispatch: which of float64, int64 and bool a column holds, read
//   in place (numeric_column, int64_column, float64_series, TwinColumn).
// - The drivers (unary, binary: the result type is each loop's return type,
//   nullptr means no loop) run in chunks of 2^18 elements with the GIL released
//   (in_chunks) and check signals between chunks, so Ctrl-C stops a long twin.
//   A loop hands a kind back to NumPy through its Report (an integer zero
//   divisor, whose value and warning are NumPy's) or refuses an int64 overflow.
//   Two operands take the C++ path only without index alignment and with
//   NumPy's promotion among these kinds (pairing.hpp).
// - Loops over contiguous buffers have a second copy for AVX2 (gnu::target),
//   chosen by has_avx2(); both give the same bits (no FMA; the build compiles
//   with -ffp-contract=off). A float loop that raised an IEEE flag returns
//   nothing and the twin recomputes through NumPy, which warns or raises as
//   np.errstate says.
// - The reduction across stacked columns (fold_columns), in NumPy's order.
#pragma once

#include "preparation/wrangle2/wrangle2.hpp"

#include <algorithm>
#include <bit>
#include <cfenv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>

namespace nvx::wrangle2 {

// One element of a column, wherever its stride puts it.
template <typename T>
T load(const NumericColumn& c, Py_ssize_t i) {
    T v;
    std::memcpy(&v, c.data + i * c.stride, sizeof v);
    return v;
}

// Whether a column is of NumPy's int64 dtype (built-in dtypes are singletons:
// one identity test spares other columns the rest).
// A column or NumPy value of NumPy's int64 dtype, read for a C++ pass; nothing
// for any other value, a Python int or a longlong column included (NumPy's
// routine gives its own result kind for them).
std::optional<NumericColumn> int64_column(nb::handle col);

// A pandas Series of float64 read for its array; nothing for any other value.
// NumPy's absolute and negative of such a Series go through pandas' dispatch to
// its __abs__ and __neg__, which compute the same routine on that array.
std::optional<NumericColumn> float64_series(nb::handle col);

// ABS's and NEGATIVE's twins ask int64_column and then float64_series of their
// column; pandas' own Series (whose reads run no code of another's) is read once.
class TwinColumn {
public:
    explicit TwinColumn(nb::handle col);
    std::optional<NumericColumn> int64() const;
    std::optional<NumericColumn> float64_series() const;

private:
    nb::handle col_;
    bool own_series_ = false;
    std::optional<NumericColumn> read_;
};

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

// in_chunks with a second step under the GIL after each chunk's pass, before
// the interrupt check: what the pass left to Python, done before the next chunk.
template <typename F, typename G>
void in_chunks(Py_ssize_t length, F&& body, G&& with_gil) {
    for (Py_ssize_t begin = 0; begin < length; begin += kChunk) {
        const Py_ssize_t end = std::min(length, begin + kChunk);
        {
            nb::gil_scoped_release released;
            body(begin, end);
        }
        with_gil(begin, end);
        check_signals();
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
    std::optional<Py_ssize_t> length = paired_length(*a, *b);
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

// NumPy's reduction across stacked columns (sum, nansum, prod, nanprod along
// axis 0, in float64), in one pass: each block of the result starts at the
// routine's identity and takes every column's values in the list's order (the
// order NumPy adds or multiplies the stack's rows in), without building the
// k-by-n stack. Nothing unless every column is a float64, int64 or bool column
// of one length, or where a floating-point flag was raised (NumPy recomputes,
// with its warnings).
enum class Fold { sum, nansum, prod, nanprod };
template <Fold F>
std::optional<nb::object> fold_columns(nb::handle list);

}  // namespace nvx::wrangle2
