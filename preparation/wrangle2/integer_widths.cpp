// The passes of integer_widths.hpp over every integer width: the width
// chosen at run time (by_width), each element's result and overflow word in
// the column's own width, the bounds of a power by its exponent, and the int64
// power by squaring a block at a time.
#include "preparation/wrangle2/integer_widths.hpp"

#include <limits>
#include <type_traits>

namespace nvx::wrangle2 {

namespace {

// The passes below OR into one word of the column's own width a value that is
// not 0 exactly where a result does not fit, without a branch or a 64-bit
// comparison (the baseline instruction set has none), so that they vectorise.
template <typename T>
using Word = std::make_unsigned_t<T>;

// All ones where `yes`, else 0.
template <typename U>
inline U ones_if(bool yes) {
    return static_cast<U>(U(0) - static_cast<U>(yes));
}

// The product of two words in their width (an unsigned type narrower than
// int would be promoted to int, whose product can overflow).
template <typename U>
inline U wrapped_product(U a, U b) {
    using Wide = std::conditional_t<(sizeof(U) < sizeof(unsigned)), unsigned, U>;
    return static_cast<U>(static_cast<Wide>(a) * static_cast<Wide>(b));
}

// The largest r with r * r <= the maximum of T.
template <typename T>
constexpr uint64_t root_of_max() {
    const unsigned __int128 max = std::numeric_limits<T>::max();
    uint64_t low = 0, high = uint64_t(1) << 32;  // high * high is beyond every maximum
    while (low + 1 < high) {
        const uint64_t mid = low + (high - low) / 2;
        if (static_cast<unsigned __int128>(mid) * mid <= max) low = mid;
        else high = mid;
    }
    return low;
}

// One element, in the column's own width; `flags` takes a word that is not 0 where the result does not fit.
template <IntStep S, typename T>
inline T int_step(T v, Word<T>& flags) {
    using U = Word<T>;
    constexpr int bits = 8 * sizeof(T);
    const U u = static_cast<U>(v);
    if constexpr (std::is_unsigned_v<T>) {
        if constexpr (S == IntStep::abs) {
            return v;
        } else if constexpr (S == IntStep::negative) {
            flags |= u;  // only 0 has an opposite among the unsigned
            return static_cast<T>(U(0) - u);
        } else {
            flags |= static_cast<U>(u >> (bits / 2));  // v * v fits exactly below 2**(bits / 2)
            return wrapped_product(u, u);
        }
    } else {
        constexpr U top = U(1) << (bits - 1);
        if constexpr (S == IntStep::negative) {
            const U n = static_cast<U>(U(0) - u);
            flags |= static_cast<U>(n & u & top);  // both negative only for the minimum
            return static_cast<T>(n);
        } else {
            const U negative = static_cast<U>(U(0) - (u >> (bits - 1)));
            const U a = static_cast<U>((u ^ negative) - negative);  // |v|, the minimum's as 2**(bits - 1)
            if constexpr (S == IntStep::abs) {
                flags |= static_cast<U>(a & top);
                return static_cast<T>(a);
            } else {
                constexpr U root = static_cast<U>(root_of_max<T>());
                flags |= static_cast<U>((root - a) & top);  // wraps (top bit set) above the root
                return static_cast<T>(wrapped_product(u, u));
            }
        }
    }
}

// A pass of one step over an integer column, writing the results to `out`
// unless it is null; the flags of its non-missing elements.
// Contiguous elements, their results written to `out` unless it is null. One
// copy of the loop for AVX2 machines, as NumPy's own loops have.
template <IntStep S, typename T>
[[gnu::always_inline]] inline Word<T> int_block_body(const T* __restrict v, T* __restrict out, Py_ssize_t n) {
    Word<T> flags = 0;
    if (out) {
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = int_step<S>(v[i], flags);
    } else {
        for (Py_ssize_t i = 0; i < n; ++i) int_step<S>(v[i], flags);
    }
    return flags;
}
template <IntStep S, typename T>
[[gnu::target("avx2")]] Word<T> int_block_avx2(const T* v, T* out, Py_ssize_t n) {
    return int_block_body<S>(v, out, n);
}
template <IntStep S, typename T>
Word<T> int_block(const T* v, T* out, Py_ssize_t n) {
    return int_block_body<S>(v, out, n);
}

// A pass of one step over an integer column, writing the results to `out`
// unless it is null; the flags of its non-missing elements. The values under
// a nullable column's mask are looked at one by one only when some value
// would not fit: until then they are checked with the others, at full speed.
template <IntStep S, typename T>
Word<T> int_pass(const Ints<T>& in, const Ints<bool>* mask, T* __restrict out, Py_ssize_t begin, Py_ssize_t end) {
    using U = Word<T>;
    if (in.contiguous()) {
        const T* v = reinterpret_cast<const T*>(in.data) + begin;
        const U flags =
            (has_avx2() ? int_block_avx2<S, T> : int_block<S, T>)(v, out ? out + begin : nullptr, end - begin);
        if (!mask || flags == 0) return flags;
    }
    U flags = 0;
    for (Py_ssize_t i = begin; i < end; ++i) {
        U f = 0;
        const T r = int_step<S>(in[i], f);
        if (out) out[i] = r;
        if (!(mask && (*mask)[i])) flags |= f;
    }
    return flags;
}

// The bases whose power by e fits T, [low[e], high[e]], for e up to 65: from
// 64 on only 0, 1 and -1 have such a power, whose value depends on e's parity
// alone, so a larger e is read as 64 or 65 (`capped`).
template <typename T>
struct PowerBounds {
    T low[66], high[66];

    static unsigned capped(uint64_t e) { return e < 64 ? static_cast<unsigned>(e) : 64 + static_cast<unsigned>(e & 1); }

    PowerBounds() {
        // The largest a >= 0 (below 2**32) with a**e <= limit, for e >= 2.
        auto root = [](unsigned e, uint64_t limit) {
            auto fits = [&](uint64_t a) {
                unsigned __int128 r = 1;
                for (unsigned k = 0; k < e; ++k)
                    if ((r *= a) > limit) return false;
                return true;
            };
            uint64_t lo = 0, hi = uint64_t(1) << 32;
            while (lo + 1 < hi) {
                const uint64_t mid = lo + (hi - lo) / 2;
                (fits(mid) ? lo : hi) = mid;
            }
            return lo;
        };
        const uint64_t max = static_cast<uint64_t>(std::numeric_limits<T>::max());
        const uint64_t min_magnitude = std::is_signed_v<T> ? max + 1 : 0;
        for (unsigned e = 0; e < 66; ++e) {
            if (e < 2) {
                low[e] = std::numeric_limits<T>::min();
                high[e] = std::numeric_limits<T>::max();
                continue;
            }
            high[e] = static_cast<T>(root(e, max));
            // (-a)**e is a**e for an even e, its opposite (down to the minimum) for an odd one
            low[e] = std::is_signed_v<T>
                         ? static_cast<T>(0 - static_cast<Word<T>>(root(e, e % 2 ? min_magnitude : max)))
                         : T(0);
        }
    }
};

template <typename T>
const PowerBounds<T>& power_bounds() {
    static const PowerBounds<T> bounds;
    return bounds;
}

// a**e in T's width, wrapped around (for the elements whose power fits, the power).
template <typename T>
inline T wrapped_power(T a, unsigned e) {
    using U = Word<T>;
    U r = 1, base = static_cast<U>(a);
    for (; e; e >>= 1) {
        if (e & 1) r = wrapped_product(r, base);
        base = wrapped_product(base, base);
    }
    return static_cast<T>(r);
}

// Bases raised to their exponents (capped), block by block, step by step over
// the exponents' bits for the whole block, so that every step vectorises; `e`
// null: `one_e` for every base. One copy for AVX2 machines.
template <typename T>
[[gnu::always_inline]] inline void power_blocks_body(const T* __restrict a, const T* __restrict e, unsigned one_e,
                                                     T* __restrict out, Py_ssize_t n) {
    using U = Word<T>;
    constexpr Py_ssize_t block = 256;
    U r[block], base[block];
    uint8_t exponent[block];
    for (Py_ssize_t b = 0; b < n; b += block) {
        const Py_ssize_t m = std::min(block, n - b);
        uint8_t highest = static_cast<uint8_t>(one_e);
        if (e) {
            highest = 0;
            for (Py_ssize_t i = 0; i < m; ++i) {
                exponent[i] = static_cast<uint8_t>(PowerBounds<T>::capped(static_cast<U>(e[b + i])));
                highest |= exponent[i];
            }
        }
        for (Py_ssize_t i = 0; i < m; ++i) {
            r[i] = 1;
            base[i] = static_cast<U>(a[b + i]);
        }
        for (unsigned k = 0; (highest >> k) != 0; ++k) {
            if (e) {
                for (Py_ssize_t i = 0; i < m; ++i)
                    r[i] = (exponent[i] >> k) & 1 ? wrapped_product(r[i], base[i]) : r[i];
            } else if ((one_e >> k) & 1) {
                for (Py_ssize_t i = 0; i < m; ++i) r[i] = wrapped_product(r[i], base[i]);
            }
            if ((highest >> (k + 1)) != 0)
                for (Py_ssize_t i = 0; i < m; ++i) base[i] = wrapped_product(base[i], base[i]);
        }
        for (Py_ssize_t i = 0; i < m; ++i) out[b + i] = static_cast<T>(r[i]);
    }
}
template <typename T>
[[gnu::target("avx2")]] void power_blocks_avx2(const T* a, const T* e, unsigned one_e, T* out, Py_ssize_t n) {
    power_blocks_body(a, e, one_e, out, n);
}
template <typename T>
void power_blocks(const T* a, const T* e, unsigned one_e, T* out, Py_ssize_t n) {
    power_blocks_body(a, e, one_e, out, n);
}

// Whether a Python int fits a NumPy integer type (NumPy refuses it otherwise).
bool python_int_fits(nb::handle v, nb::handle dtype) {
    nb::object info = import_module("numpy").attr("iinfo")(dtype);
    return truthy(checked(PyObject_RichCompare(v.ptr(), info.attr("min").ptr(), Py_GE))) &&
           truthy(checked(PyObject_RichCompare(v.ptr(), info.attr("max").ptr(), Py_LE)));
}

// The largest magnitude whose e-th power fits int64, for e >= 1.
uint64_t power_root_bound(int64_t e) {
    if (e == 1) return static_cast<uint64_t>(INT64_MAX);
    uint64_t b = static_cast<uint64_t>(std::pow(9223372036854775807.0, 1.0 / static_cast<double>(e)));
    Report r;
    while (b > 1 && (int_power(static_cast<int64_t>(b), e, r), r.overflow)) {
        r = Report{};
        --b;
    }
    for (r = Report{}; int_power(static_cast<int64_t>(b + 1), e, r), !r.overflow; r = Report{}) ++b;
    return b;
}

// x ** e over a block of int64 values for one exponent e >= 0, by squaring
// (each step a loop the compiler vectorises, products wrapping); whether a
// magnitude in the block is beyond `bound`, the e-th root of the int64 maximum.
[[gnu::always_inline]] inline bool power_block_body(const int64_t* x, int64_t* out, Py_ssize_t n, int64_t e,
                                                    uint64_t bound) {
    constexpr Py_ssize_t block = 256;
    uint64_t base[block], acc[block];
    uint64_t beyond = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Report ignored;
        base[i] = static_cast<uint64_t>(x[i]);
        beyond |= bound - static_cast<uint64_t>(abs_i64(x[i], ignored));
        acc[i] = 1;
    }
    for (uint64_t k = static_cast<uint64_t>(e); k; k >>= 1) {
        if (k & 1)
            for (Py_ssize_t i = 0; i < n; ++i) acc[i] *= base[i];
        if (k >> 1)
            for (Py_ssize_t i = 0; i < n; ++i) base[i] *= base[i];
    }
    std::memcpy(out, acc, static_cast<size_t>(n) * sizeof(uint64_t));
    return (beyond >> 63) != 0;
}
bool power_block(const int64_t* x, int64_t* out, Py_ssize_t n, int64_t e, uint64_t bound) {
    return power_block_body(x, out, n, e, bound);
}
[[gnu::target("avx2")]] bool power_block_avx2(const int64_t* x, int64_t* out, Py_ssize_t n, int64_t e, uint64_t bound) {
    return power_block_body(x, out, n, e, bound);
}

// An integer operand's magnitudes as uint64, from its own width: NumPy's
// absolute of int64 wraps the minimum to itself, whose bits as uint64 are its
// magnitude 2**63.
nb::object magnitudes(const IntOperand& op) {
    nb::object numpy = import_module("numpy");
    if (op.kind == 'u') return op.values.attr("astype")("uint64");
    return numpy.attr("absolute")(op.values.attr("astype")("int64")).attr("view")("uint64");
}

// An integer operand as the twins' pairing rule sees it.
Paired paired(const IntOperand& op) {
    const Py_ssize_t length = op.scalar ? 1 : nb::len(op.values);
    return Paired{op.scalar, length, op.series};
}

}  // namespace

std::optional<IntOperand> int_operand(nb::handle v) {
    const NumpyObjects* np = numpy_objects();
    if (!np) return std::nullopt;
    nb::handle numpy(np->module);
    PyTypeObject* ndarray = np->ndarray;
    IntOperand op;
    op.mask = nb::none();
    op.series = nb::none();
    PyObject* p = v.ptr();
    if (PyLong_CheckExact(p)) {
        op.values = numpy.attr("asarray")(v);  // int64, uint64 or, beyond them, objects
        op.weak_value = nb::borrow(v);
    } else if (Py_TYPE(p) == ndarray) {
        op.values = nb::borrow(v);
    } else if (PyList_CheckExact(p) || PyTuple_CheckExact(p)) {
        // As NumPy's routine reads it; what it cannot read, the routine refuses in its own words.
        try {
            op.values = numpy.attr("asarray")(v);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return std::nullopt;
        }
    } else if (!PyBool_Check(p) && nvx::is_instance(v, nb::handle(np->integer))) {
        op.values = numpy.attr("asarray")(v);
    } else {
        const PandasObjects* pandas = pandas_objects();
        if (!pandas) return std::nullopt;
        nb::object values = nb::borrow(v);
        if (Py_TYPE(p) == pandas->series) {
            op.series = nb::borrow(v);
            values = v.attr(interned<"_values">());
        }
        if (Py_TYPE(values.ptr()) == ndarray && !op.series.is_none()) {
            op.values = std::move(values);
        } else if (Py_TYPE(values.ptr()) ==
                   reinterpret_cast<PyTypeObject*>(import_attr("pandas.arrays", "IntegerArray").ptr())) {
            op.values = values.attr("_data");
            op.mask = values.attr("_mask");
            if (Py_TYPE(op.values.ptr()) != ndarray || Py_TYPE(op.mask.ptr()) != ndarray) return std::nullopt;
            // The passes read the mask at every position of the values, as bools:
            // an array made by hand with a mask of another shape or type is left to pandas.
            if (!op.mask.attr(interned<"dtype">()).equal(numpy.attr("dtype")("bool")) ||
                !op.mask.attr(interned<"shape">()).equal(op.values.attr(interned<"shape">())))
                return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    nb::object dtype = op.values.attr(interned<"dtype">());
    const std::string kind = utf8(dtype.attr(interned<"kind">()));
    if (kind != "i" && kind != "u") return std::nullopt;
    const int ndim = nb::cast<int>(op.values.attr(interned<"ndim">()));
    if (ndim > 1 || (ndim == 0 && !op.series.is_none())) return std::nullopt;
    op.kind = kind[0];
    op.itemsize = nb::cast<Py_ssize_t>(dtype.attr(interned<"itemsize">()));
    op.scalar = ndim == 0;
    return op;
}

NewArray new_typed_array(nb::handle dtype, Py_ssize_t length) {
    NewArray out;
    out.array = import_module("numpy").attr("empty")(length, dtype);
    Py_buffer view;
    if (PyObject_GetBuffer(out.array.ptr(), &view, PyBUF_WRITABLE) != 0) throw nb::python_error();
    out.data = static_cast<std::byte*>(view.buf);
    PyBuffer_Release(&view);
    return out;
}

NumericColumn result_form(const IntOperand& op) {
    NumericColumn c{};
    c.series = op.series;
    c.scalar = op.scalar;
    return c;
}

template <IntStep S>
std::optional<nb::object> int_unary(nb::handle col, const char* formula) {
    std::optional<IntOperand> op = int_operand(col);
    if (!op) return std::nullopt;
    return by_width(op->kind, op->itemsize, [&](auto tag) -> std::optional<nb::object> {
        using T = decltype(tag);
        const Ints<T> in = ints_of<T>(op->values);
        const std::optional<Ints<bool>> mask = mask_of(*op);
        NewArray out;
        T* o = nullptr;  // a nullable column is only checked
        if (!mask) {
            out = new_typed_array(op->values.attr("dtype"), in.length);
            o = reinterpret_cast<T*>(out.data);
        }
        bool over = false;
        in_chunks(in.length, [&](Py_ssize_t begin, Py_ssize_t end) {
            over |= int_pass<S>(in, mask ? &*mask : nullptr, o, begin, end) != 0;
            return !over;
        });
        if (over) raise_int_overflow(formula);
        if (mask) return std::nullopt;
        return like_input(result_form(*op), std::move(out.array));
    });
}

template <IntStep S>
void check_int_scalar(nb::handle n, const char* formula) {
    nb::object numpy = loaded_module("numpy");
    if (numpy.is_valid() && !PyLong_CheckExact(n.ptr()) && !PyBool_Check(n.ptr()) &&
        nvx::is_instance(n, numpy.attr("integer")))
        int_unary<S>(n, formula);
}

template <IntStep2 S>
std::optional<nb::object> int_binary(nb::handle col1, nb::handle col2, const char* formula, bool check_only) {
    std::optional<IntOperand> a = int_operand(col1);
    if (!a) return std::nullopt;
    std::optional<IntOperand> b = int_operand(col2);
    if (!b) return std::nullopt;
    nb::object numpy = import_module("numpy");
    nb::object type = numpy.attr("result_type")(a->weak_value.is_valid() ? a->weak_value : a->values.attr("dtype"),
                                                b->weak_value.is_valid() ? b->weak_value : b->values.attr("dtype"));
    const std::string kind = utf8(type.attr("kind"));
    if (kind != "i" && kind != "u") return std::nullopt;
    if (S == IntStep2::floor_div && kind == "u") return std::nullopt;  // no unsigned quotient grows
    for (const IntOperand* op : {&*a, &*b})
        if (op->weak_value.is_valid() && !python_int_fits(op->weak_value, type)) return std::nullopt;
    const std::optional<Py_ssize_t> pairs = paired_length(paired(*a), paired(*b));
    if (!pairs) return std::nullopt;
    const Py_ssize_t length = *pairs;
    auto as_type = [&](const IntOperand& op) {
        nb::object dtype = op.values.attr("dtype");
        return dtype.is(type) || dtype.equal(type) ? op.values : op.values.attr("astype")(type);
    };
    nb::object va = as_type(*a), vb = as_type(*b);
    auto run = [&](auto tag) -> std::optional<nb::object> {
        using T = decltype(tag);
        using U = Word<T>;
        const Ints<T> x = ints_of<T>(va), y = ints_of<T>(vb);
        const std::optional<Ints<bool>> ma = mask_of(*a), mb = mask_of(*b);
        const bool masked = ma || mb;
        auto missing = [&](Py_ssize_t i) { return (ma && (*ma)[i]) || (mb && (*mb)[i]); };
        // The pair's flag word: not 0 where its result does not fit.
        auto flag = [](T p, T q) -> U {
            if constexpr (S == IntStep2::floor_div) {
                // the minimum by -1 only: w is 0 exactly then, and ~w & (w - 1) has its top bit set exactly for 0
                constexpr U top = U(1) << (8 * sizeof(T) - 1);
                const U w = static_cast<U>((static_cast<U>(p) ^ top) | static_cast<U>(~static_cast<U>(q)));
                return static_cast<U>(~w & (w - 1) & top);
            } else {
                if constexpr (std::is_signed_v<T>) {
                    if (q < 0) return 0;  // NumPy's ValueError, below
                }
                const PowerBounds<T>& bounds = power_bounds<T>();
                const unsigned e = PowerBounds<T>::capped(static_cast<U>(q));
                return ones_if<U>((p < bounds.low[e]) | (p > bounds.high[e]));
            }
        };
        // Contiguous operands are checked at full speed, the values under a mask
        // with the others; they are looked at one by one only when some pair is flagged.
        const bool dense = (a->scalar || x.contiguous()) && (b->scalar || y.contiguous()) && !a->scalar;
        const bool plain = dense && !masked;
        bool over = false, negative_exponent = false;
        in_chunks(length, [&](Py_ssize_t begin, Py_ssize_t end) {
            U flags = 0;
            if (dense && b->scalar) {
                const T* __restrict p = reinterpret_cast<const T*>(x.data);
                const T q = y[0];
                if constexpr (S == IntStep2::power) {
                    // one exponent: the bounds are loop constants
                    if constexpr (std::is_signed_v<T>) negative_exponent |= q < 0;
                    if (!negative_exponent) {
                        const PowerBounds<T>& bounds = power_bounds<T>();
                        const unsigned e = PowerBounds<T>::capped(static_cast<U>(q));
                        const T low = bounds.low[e], high = bounds.high[e];
                        for (Py_ssize_t i = begin; i < end; ++i) flags |= ones_if<U>((p[i] < low) | (p[i] > high));
                    }
                } else {
                    for (Py_ssize_t i = begin; i < end; ++i) flags |= flag(p[i], q);
                }
            } else if (dense) {
                const T* __restrict p = reinterpret_cast<const T*>(x.data);
                const T* __restrict q = reinterpret_cast<const T*>(y.data);
                for (Py_ssize_t i = begin; i < end; ++i) {
                    if constexpr (S == IntStep2::power && std::is_signed_v<T>) negative_exponent |= q[i] < 0;
                    flags |= flag(p[i], q[i]);
                }
            }
            if (!dense || (masked && flags != 0)) {
                flags = 0;
                for (Py_ssize_t i = begin; i < end; ++i) {
                    const T p = x[i], q = y[i];
                    if constexpr (S == IntStep2::power && std::is_signed_v<T>) negative_exponent |= q < 0;
                    if (!missing(i)) flags |= flag(p, q);
                }
            }
            over |= flags != 0;
            return !over;
        });
        if (over) raise_int_overflow(formula);
        if (S == IntStep2::floor_div || check_only || masked || negative_exponent) return std::nullopt;
        NewArray out = new_typed_array(type, length);
        T* o = reinterpret_cast<T*>(out.data);
        in_chunks(length, [&](Py_ssize_t begin, Py_ssize_t end) {
            if constexpr (S == IntStep2::power) {
                if (plain && sizeof(T) < 8) {  // no 64-bit vector product in AVX2: one by one is faster
                    const T* e = b->scalar ? nullptr : reinterpret_cast<const T*>(y.data) + begin;
                    (has_avx2() ? power_blocks_avx2<T> : power_blocks<T>)(reinterpret_cast<const T*>(x.data) + begin, e,
                                                                          PowerBounds<T>::capped(static_cast<U>(y[0])),
                                                                          o + begin, end - begin);
                } else {
                    for (Py_ssize_t i = begin; i < end; ++i)
                        o[i] = wrapped_power(x[i], PowerBounds<T>::capped(static_cast<U>(y[i])));
                }
            }
        });
        return like_inputs(result_form(*a), result_form(*b), std::move(out.array));
    };
    return by_width(utf8(type.attr("kind"))[0], nb::cast<Py_ssize_t>(type.attr("itemsize")), run);
}

template <IntStep2 S>
void check_int_scalars(nb::handle x, nb::handle y, const char* formula) {
    nb::object numpy = loaded_module("numpy");
    if (!numpy.is_valid()) return;
    nb::object integer = numpy.attr("integer");
    auto numpy_int = [&](nb::handle v) { return !PyBool_Check(v.ptr()) && nvx::is_instance(v, integer); };
    if (numpy_int(x) || numpy_int(y)) int_binary<S>(x, y, formula, true);
}

std::optional<bool> numpy_abs_fits(PyObject* n) {
    const NumpyObjects* t = numpy_objects();
    if (!t) return std::nullopt;
    for (int k = 0; k < 10; ++k) {
        if (reinterpret_cast<PyObject*>(Py_TYPE(n)) != t->int_types[k]) continue;
        if (t->int_min[k] == 0) return true;
        nb::object v = checked(PyNumber_Index(n));
        const long long x = PyLong_AsLongLong(v.ptr());
        if (x == -1 && PyErr_Occurred()) throw nb::python_error();
        return x != t->int_min[k];
    }
    return std::nullopt;
}

nb::object power_column(const NumericColumn& in, int64_t e) {
    NewArray out = new_array("<i8", in.length);
    int64_t* o = reinterpret_cast<int64_t*>(out.data);
    const uint64_t bound = e == 0 ? UINT64_MAX >> 1 : power_root_bound(e);
    const bool contiguous = in.stride == static_cast<Py_ssize_t>(sizeof(int64_t)) &&
                            reinterpret_cast<uintptr_t>(in.data) % alignof(int64_t) == 0;
    auto block_of = has_avx2() ? &power_block_avx2 : &power_block;
    bool overflow = false;
    in_chunks(in.length, [&](Py_ssize_t begin, Py_ssize_t end) {
        constexpr Py_ssize_t block = 256;
        int64_t gathered[block];
        for (Py_ssize_t b = begin; b < end; b += block) {
            const Py_ssize_t n = std::min(end - b, block);
            const int64_t* x = reinterpret_cast<const int64_t*>(in.data) + b;
            if (!contiguous) {
                for (Py_ssize_t i = 0; i < n; ++i) gathered[i] = load<int64_t>(in, b + i);
                x = gathered;
            }
            if (!block_of(x, o + b, n, e, bound)) continue;
            for (Py_ssize_t i = 0; i < n; ++i) {
                Report r;
                o[b + i] = int_power(x[i], e, r);
                if (r.overflow) overflow = true;
            }
            if (overflow) return false;
        }
        return true;
    });
    if (overflow) raise_int_overflow("POWER");
    return like_input(in, std::move(out.array));
}

std::optional<int64_t> single_int64(nb::handle p) {
    if (PyLong_CheckExact(p.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(p.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        if (overflow) return std::nullopt;
        return v;
    }
    std::optional<NumericColumn> c = numeric_column(p);
    if (!c || !c->scalar || c->kind != Kind::i64) return std::nullopt;
    int64_t v;
    std::memcpy(&v, c->data, sizeof v);
    return v;
}

template <bool Lcm>
std::optional<nb::object> gcd_ints(nb::handle col1, nb::handle col2) {
    std::optional<IntOperand> a = int_operand(col1);
    if (!a) return std::nullopt;
    std::optional<IntOperand> b = int_operand(col2);
    if (!b) return std::nullopt;
    const std::optional<Py_ssize_t> pairs = paired_length(paired(*a), paired(*b));
    if (!pairs) return std::nullopt;
    const Py_ssize_t length = *pairs;
    nb::object ma = magnitudes(*a), mb = magnitudes(*b);
    const Ints<uint64_t> x = ints_of<uint64_t>(ma), y = ints_of<uint64_t>(mb);
    const std::optional<Ints<bool>> mask_a = mask_of(*a), mask_b = mask_of(*b);
    const bool masked = mask_a || mask_b;
    NewArray out = new_array("<i8", length);
    int64_t* o = reinterpret_cast<int64_t*>(out.data);
    NewArray mask_out;
    bool* m = nullptr;
    if (masked) {
        mask_out = new_array("|b1", length);
        m = reinterpret_cast<bool*>(mask_out.data);
    }
    bool over = false;
    in_chunks(length, [&](Py_ssize_t begin, Py_ssize_t end) {
        for (Py_ssize_t i = begin; i < end; ++i) {
            if (masked) {
                m[i] = (mask_a && (*mask_a)[i]) || (mask_b && (*mask_b)[i]);
                if (m[i]) {
                    o[i] = 0;
                    continue;
                }
            }
            const uint64_t p = x[i], q = y[i];
            const uint64_t g = gcd64(p, q);
            unsigned __int128 v = g;
            if (Lcm) v = g == 0 ? 0 : static_cast<unsigned __int128>(p / g) * q;
            if (v > static_cast<unsigned __int128>(INT64_MAX)) {
                over = true;
                return false;
            }
            o[i] = static_cast<int64_t>(v);
        }
        return true;
    });
    if (over) raise_int_overflow(Lcm ? "LCM" : "GCD");
    if (!masked) return like_inputs(result_form(*a), result_form(*b), std::move(out.array));
    nb::object pd = import_module("pandas");
    nb::object values = pd.attr("arrays").attr("IntegerArray")(out.array, mask_out.array);
    nb::object first = a->series.is_none() ? b->series : a->series;
    if (first.is_none()) return values;
    nb::object name = !a->series.is_none() && !b->series.is_none() ? shared_name(a->series, b->series)
                                                                   : nb::object(first.attr("name"));
    return pd.attr("Series")(values, "index"_a = first.attr("index"), "name"_a = name);
}
template std::optional<nb::object> int_unary<IntStep::abs>(nb::handle, const char*);
template std::optional<nb::object> int_unary<IntStep::negative>(nb::handle, const char*);
template std::optional<nb::object> int_unary<IntStep::square>(nb::handle, const char*);
template void check_int_scalar<IntStep::abs>(nb::handle, const char*);
template void check_int_scalar<IntStep::negative>(nb::handle, const char*);
template void check_int_scalar<IntStep::square>(nb::handle, const char*);
template std::optional<nb::object> int_binary<IntStep2::power>(nb::handle, nb::handle, const char*, bool);
template std::optional<nb::object> int_binary<IntStep2::floor_div>(nb::handle, nb::handle, const char*, bool);
template void check_int_scalars<IntStep2::power>(nb::handle, nb::handle, const char*);
template void check_int_scalars<IntStep2::floor_div>(nb::handle, nb::handle, const char*);
template std::optional<nb::object> gcd_ints<false>(nb::handle, nb::handle);
template std::optional<nb::object> gcd_ints<true>(nb::handle, nb::handle);

}  // namespace nvx::wrangle2
