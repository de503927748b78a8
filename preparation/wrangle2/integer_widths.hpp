// Integer results that must not wrap around. NumPy's fixed-width integers
// wrap where the formulas refuse to (OverflowError("integer overflow in ABS")):
// the int64 steps here report a result beyond int64 as they compute, without
// a branch, so their loops still vectorise; every other width (int8 .. uint64,
// pandas' nullable Int8 .. UInt64, NumPy integer scalars, Python ints as NumPy
// reads them) is checked in its own width, in one C++ pass, by the type NumPy's
// promotion gives two operands. GCD and LCM of any widths are computed on
// their magnitudes. The formulas in math.cpp name the step and the formula;
// the widths, masks and bounds are handled here.
#pragma once

#include "preparation/wrangle2/numeric_kernels.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

namespace nvx::wrangle2 {

// --- int64 steps that report overflow -------------------------------------------------

// |v| and -v of int64 without a branch; the sign bit of what they OR into
// overflow_bits is set only for the most negative int64, which has no opposite.
inline int64_t abs_i64(int64_t v, Report& r) {
    const uint64_t negative = 0 - (static_cast<uint64_t>(v) >> 63);
    const uint64_t a = (static_cast<uint64_t>(v) ^ negative) - negative;
    r.overflow_bits |= a;
    return static_cast<int64_t>(a);
}
inline int64_t negate_i64(int64_t v, Report& r) {
    const uint64_t n = 0 - static_cast<uint64_t>(v);
    r.overflow_bits |= n & static_cast<uint64_t>(v);
    return static_cast<int64_t>(n);
}

// v * v, reporting a magnitude above the square root of the int64 maximum.
inline int64_t square_exact(int64_t v, Report& r) {
    Report ignored;
    const uint64_t magnitude = static_cast<uint64_t>(abs_i64(v, ignored));
    r.overflow_bits |= 3037000499ull - magnitude;  // wraps (sign bit set) above the root
    return static_cast<int64_t>(static_cast<uint64_t>(v) * static_cast<uint64_t>(v));
}

// SQUARE's int64 step, an object (not a function pointer), so that the loop
// driver inlines it and the loop vectorises. AVX2 has no 64-bit product: the
// compiler builds one from three 32-bit products and shifts, which left the
// pass behind NumPy's. Its own AVX2 loop squares a magnitude below 2**31 in one
// signed 32-bit product (vpmuldq); a block of 256 holding a larger magnitude is
// computed again by the exact step.
struct SquareI64 {
    int64_t operator()(int64_t v, Report& r) const { return square_exact(v, r); }

    [[gnu::target("avx2")]] void avx2(const int64_t* __restrict v, int64_t* __restrict out, Py_ssize_t begin,
                                      Py_ssize_t end, Report& report) const {
        constexpr Py_ssize_t block = 256;
        const __m256i half = _mm256_set1_epi64x(INT64_C(1) << 31);
        const __m256i high = _mm256_set1_epi64x(static_cast<int64_t>(~UINT64_C(0) << 32));
        Report r;
        for (Py_ssize_t b = begin; b < end; b += block) {
            const Py_ssize_t e = std::min(end, b + block);
            __m256i beyond = _mm256_setzero_si256();
            Py_ssize_t i = b;
            for (; i + 8 <= e; i += 8) {
                const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i));
                const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i + 4));
                // v + 2**31 is below 2**32 exactly when -2**31 <= v < 2**31 (wrapping included).
                beyond = _mm256_or_si256(beyond, _mm256_or_si256(_mm256_add_epi64(x, half), _mm256_add_epi64(y, half)));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_mul_epi32(x, x));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i + 4), _mm256_mul_epi32(y, y));
            }
            if (!_mm256_testz_si256(beyond, high)) i = b;
            for (; i < e; ++i) out[i] = square_exact(v[i], r);
        }
        report = r;
    }
};
inline constexpr SquareI64 square_i64{};

// x ** y for int64, as NumPy computes it, reporting a result beyond int64; a
// negative exponent is NumPy's ValueError.
inline int64_t int_power(int64_t x, int64_t y, Report& r) {
    if (y < 0) {
        r.to_numpy = true;
        return 0;
    }
    int64_t out = 1, base = x;
    for (uint64_t e = static_cast<uint64_t>(y); e; e >>= 1) {
        if ((e & 1) && __builtin_mul_overflow(out, base, &out)) {
            r.overflow = true;
            return 0;
        }
        if ((e >> 1) && __builtin_mul_overflow(base, base, &base)) {
            r.overflow = true;  // a further factor needs this square: the result is larger still
            return 0;
        }
    }
    return out;
}

// x ** e over an int64 column for one exponent e >= 0, a block at a time. A
// block holding a magnitude beyond the bound is computed again exactly,
// element by element, where a result beyond int64 raises ((-2) ** 63 still fits).
nb::object power_column(const NumericColumn& in, int64_t e);

// One int64 value: an exact int that fits, a NumPy int64 or a 0-d int64 array.
std::optional<int64_t> single_int64(nb::handle p);

// --- magnitudes and their greatest common divisor ----------------------------------

// |v| as uint64 (the int64 minimum's is 2**63).
inline uint64_t magnitude(long long v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

// Euclid's algorithm, in 32-bit division while the values allow it (several
// times faster than 64-bit division).
inline uint64_t gcd64(uint64_t a, uint64_t b) {
    while (b != 0 && (a | b) > 0xffffffffu) {
        uint64_t t = a % b;
        a = b;
        b = t;
    }
    uint32_t x = static_cast<uint32_t>(a), y = static_cast<uint32_t>(b);
    if (y == 0) return a;
    while (y != 0) {
        uint32_t t = x % y;
        x = y;
        y = t;
    }
    return x;
}
// --- integers of every width ----------------------------------------------------------
//
// NumPy's fixed-width integers wrap around where the formulas refuse to: the
// int64 passes above check as they compute, and every other width (int8 ..
// uint64, pandas' nullable Int8 .. UInt64, NumPy integer scalars, Python ints
// as NumPy reads them) is checked here in its own width, in one C++ pass.

// An integer operand: its values as an ndarray (0-d for a single value), the
// mask of missing entries of a nullable column (None otherwise), and the Series
// it came from (None otherwise). A Python int is `weak`: NumPy gives it the
// other operand's type.
struct IntOperand {
    nb::object values;
    nb::object mask;
    nb::object series;
    nb::object weak_value;  // the Python int itself, or empty
    bool scalar = false;
    char kind = 'i';  // 'i' or 'u'
    Py_ssize_t itemsize = 8;
};

std::optional<IntOperand> int_operand(nb::handle v);

// A one-dimensional (or 0-d) ndarray's elements as T, read in place.
template <typename T>
struct Ints {
    const std::byte* data = nullptr;
    Py_ssize_t stride = 0;  // 0: one value for every element
    Py_ssize_t length = 0;
    T operator[](Py_ssize_t i) const {
        T v;
        std::memcpy(&v, data + i * stride, sizeof v);
        return v;
    }
    bool contiguous() const {
        return stride == static_cast<Py_ssize_t>(sizeof(T)) && reinterpret_cast<uintptr_t>(data) % alignof(T) == 0;
    }
};

template <typename T>
Ints<T> ints_of(nb::handle array) {
    Py_buffer view;
    if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_RECORDS_RO) != 0) throw nb::python_error();
    Ints<T> r;
    r.data = static_cast<const std::byte*>(view.buf);
    r.length = view.ndim == 0 ? 1 : view.shape[0];
    r.stride = view.ndim == 0 ? 0 : view.strides[0];
    const bool fits = view.itemsize == static_cast<Py_ssize_t>(sizeof(T));
    PyBuffer_Release(&view);  // the array keeps its buffer while the caller holds it
    if (!fits) raise(PyExc_TypeError, "unexpected integer item size");
    return r;
}

// The missing entries of a nullable operand, nothing for any other.
inline std::optional<Ints<bool>> mask_of(const IntOperand& op) {
    if (op.mask.is_none()) return std::nullopt;
    return ints_of<bool>(op.mask);
}

// f(T{}) for the C++ type of a NumPy integer kind and size.
template <typename F>
decltype(auto) by_width(char kind, Py_ssize_t itemsize, F&& f) {
    if (kind == 'u') {
        switch (itemsize) {
        case 1: return f(uint8_t{});
        case 2: return f(uint16_t{});
        case 4: return f(uint32_t{});
        default: return f(uint64_t{});
        }
    }
    switch (itemsize) {
    case 1: return f(int8_t{});
    case 2: return f(int16_t{});
    case 4: return f(int32_t{});
    default: return f(int64_t{});
    }
}

// A new ndarray of `length` elements of a dtype, and where to write it.
NewArray new_typed_array(nb::handle dtype, Py_ssize_t length);

// The form NumPy's routine gives its result in, for the C++ result array.
NumericColumn result_form(const IntOperand& op);

enum class IntStep { abs, negative, square };
// MOD has no counterpart here: no remainder is beyond its divisor's type.
enum class IntStep2 { power, floor_div };

// ABS, NEGATIVE, SQUARE of an integer column of any width: the result in the
// column's own type, or OverflowError naming the formula. A nullable column is
// only checked here (its non-missing values): pandas builds its result.
// Nothing for other values, and for what goes to NumPy.
template <IntStep S>
std::optional<nb::object> int_unary(nb::handle col, const char* formula);
// Row-wise, a NumPy integer scalar wraps around as its column does: refused the same way.
template <IntStep S>
void check_int_scalar(nb::handle n, const char* formula);

// QUOTIENT, POWER of two integer operands of any widths: a result that does
// not fit the type NumPy's promotion gives them raises OverflowError naming the
// formula (GCD and LCM: gcd_ints). POWER's results are computed here, in that
// type, unless a
// nullable column (whose result pandas builds) or `check_only` asks only for
// the check; everything else is NumPy's, whose values are the same wherever
// they fit. Nothing for other operands, for pairs that need alignment, for
// types whose results always fit, and for what goes to NumPy.
template <IntStep2 S>
std::optional<nb::object> int_binary(nb::handle col1, nb::handle col2, const char* formula, bool check_only = false);
// Row-wise, two integers of which one is a NumPy scalar wrap around as columns do: refused the same way.
template <IntStep2 S>
void check_int_scalars(nb::handle x, nb::handle y, const char* formula);

// Whether abs() of a scalar of one of NumPy's own integer types fits that
// type (all but a signed type's minimum), read from its value without the
// column check_int_scalar builds; nothing for any other value.
std::optional<bool> numpy_abs_fits(PyObject* n);

// GCD, LCM of two integer operands of any widths and signedness (NumPy's,
// pandas' nullable ones, NumPy scalars, Python ints within uint64): computed
// here on the magnitudes, into int64 (the Part's computation type); a result
// beyond int64 raises OverflowError naming the formula, where NumPy would cast
// uint64 to int64 and wrap. A missing entry of a nullable operand stays missing
// (an Int64 result). Nothing for other operands.
template <bool Lcm>
std::optional<nb::object> gcd_ints(nb::handle col1, nb::handle col2);

}  // namespace nvx::wrangle2
