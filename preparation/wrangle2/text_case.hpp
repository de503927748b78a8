// Python's case mappings and character classes of non-ASCII texts on their
// UTF-8 bytes, from tables kept for the process. Each table holds one value per
// code point and learns a block of 256 code points at once the first time any
// code point of the block is met: a case mapping by one call of str's own method
// on the block's characters (each after a NUL, so title case sees a word start),
// the classes by the interpreter's own tests (Py_UNICODE_IS*) and, for a capital
// sigma's context, whether a character is case-ignorable, read from str.lower's
// answers on probes. A table never holds more than the 0x110000 code points'
// blocks. Learning takes the GIL and the table's lock (in that order, so a loop
// that let the GIL go may learn too); a learnt block is published once and never
// changed, so lookups need neither.
//
// A capital sigma's lower case depends on its neighbours (final form after a
// cased character, skipping case-ignorable ones, unless a cased one follows the
// same way): lower, swapped and title case (after a cased character) decide it on
// the entry's own bytes, as str's methods do on the whole text. Title case
// follows str.title: a character after a cased one in lower case, any other in
// title case.
#pragma once

#include "preparation/wrangle2/text_walk.hpp"

#include <array>
#include <atomic>
#include <cstring>
#include <memory>

namespace nvx::wrangle2 {

// One value per code point, learnt a block at a time by `learn(first, block)` and kept for the
// process. The first eight blocks (every code point of one or two UTF-8 bytes) lie in one array
// learnt at once, read without the block's pointer (`low`).
template <typename V>
class CodePointTable {
public:
    using Block = std::array<V, 256>;
    static constexpr uint32_t kLow = 0x800;
    template <typename Learn>
    [[gnu::always_inline]] const Block& block(uint32_t c, Learn&& learn) {
        const Block* b = blocks_[c >> 8].load(std::memory_order_acquire);
        if (b) [[likely]]
            return *b;
        return learnt(c >> 8, learn);
    }
    // the values of code points below kLow, learnt first where they are not
    template <typename Learn>
    const V* low(Learn&& learn) {
        block(0, learn);
        return low_.data();
    }

private:
    template <typename Learn>
    [[gnu::noinline]] const Block& learnt(uint32_t at, Learn& learn) {
        nb::gil_scoped_acquire gil;  // str's methods need it; the caller may have let it go
        LockGuard lock(mutex_);
        if (const Block* b = blocks_[at].load(std::memory_order_acquire)) return *b;  // learnt meanwhile
        if (at < kLow / 256) {
            // the low blocks, all at once, in place (learnt one by one while none is published)
            auto* blocks = reinterpret_cast<Block*>(low_.data());
            for (uint32_t k = 0; k < kLow / 256; ++k) learn(k << 8, blocks[k]);
            for (uint32_t k = 0; k < kLow / 256; ++k) blocks_[k].store(&blocks[k], std::memory_order_release);
            return blocks[at];
        }
        auto b = std::make_unique<Block>();
        learn(at << 8, *b);
        blocks_[at].store(b.get(), std::memory_order_release);
        return *b.release();  // kept for the process
    }
    std::array<std::atomic<const Block*>, 0x110000 / 256> blocks_{};
    alignas(64) std::array<V, kLow> low_{};
    TimedMutex mutex_;
};

// A code point's classes.
enum ClassBit : uint16_t {
    kUpper = 1 << 0,
    kLower = 1 << 1,
    kTitle = 1 << 2,
    kAlpha = 1 << 3,
    kAlnum = 1 << 4,
    kSpace = 1 << 5,
    kDigit = 1 << 6,
    kNumeric = 1 << 7,
    kDecimal = 1 << 8,
    kCased = 1 << 9,      // upper, lower or title case: what str.title and the sigma rule call cased
    kIgnorable = 1 << 10  // case-ignorable, as the sigma rule skips it
};

namespace case_detail {

constexpr uint32_t kCapitalSigma = 0x3A3;

inline bool surrogate(uint32_t c) { return c >= 0xD800 && c < 0xE000; }

// A str of the block's code points, each in `pattern` where '*' stands for it and every other
// character is itself (a NUL, a surrogate as 'x': no valid UTF-8 holds one, and NUL splits the answer).
inline nb::object block_text(uint32_t first, std::u32string_view pattern) {
    std::u32string text;
    text.reserve(256 * pattern.size());
    for (uint32_t c = first; c < first + 256; ++c)
        for (char32_t p : pattern) text += p != U'*' ? p : c == 0 || surrogate(c) ? U'x' : char32_t(c);
    return checked(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(), Py_ssize_t(text.size())));
}

// f(i, piece) for each NUL-ended piece of a str (the answer of a method on block_text).
template <typename F>
void pieces(nb::handle text, F&& f) {
    const int kind = PyUnicode_KIND(text.ptr());
    const void* data = PyUnicode_DATA(text.ptr());
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    std::u32string piece;
    uint32_t i = 0;
    for (Py_ssize_t k = 0; k < n; ++k) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, k);
        if (c) {
            piece += char32_t(c);
            continue;
        }
        require(i < 256, "a case mapping's answer split into more pieces than it was given");
        f(i++, std::u32string_view(piece));
        piece.clear();
    }
    require(i == 256, "a case mapping's answer split into fewer pieces than it was given");
}

inline nb::object call_method(const char* name, nb::handle text) {
    nb::object method = nb::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type)).attr(name);
    PyObject* arg = text.ptr();
    return checked(PyObject_Vectorcall(method.ptr(), &arg, 1, nullptr));
}

inline void learn_classes(uint32_t first, std::array<uint16_t, 256>& block) {
    for (uint32_t k = 0; k < 256; ++k) {
        const uint32_t c = first + k;
        uint16_t f = 0;
        f |= Py_UNICODE_ISUPPER(c) ? kUpper : 0;
        f |= Py_UNICODE_ISLOWER(c) ? kLower : 0;
        f |= Py_UNICODE_ISTITLE(c) ? kTitle : 0;
        f |= Py_UNICODE_ISALPHA(c) ? kAlpha : 0;
        f |= Py_UNICODE_ISALNUM(c) ? kAlnum : 0;
        f |= Py_UNICODE_ISSPACE(c) ? kSpace : 0;
        f |= Py_UNICODE_ISDIGIT(c) ? kDigit : 0;
        f |= Py_UNICODE_ISNUMERIC(c) ? kNumeric : 0;
        f |= Py_UNICODE_ISDECIMAL(c) ? kDecimal : 0;
        f |= (f & (kUpper | kLower | kTitle)) ? kCased : 0;
        block[k] = f;
    }
    // Case-ignorable, from str.lower's own sigma rule: a sigma after "A" and the character is final
    // when the character is ignorable or cased; after "1" (neither) and the character, when the
    // character is cased and not ignorable.
    auto finals = [&](std::u32string_view pattern) {
        std::array<bool, 256> final{};
        pieces(call_method("lower", block_text(first, pattern)),
               [&](uint32_t i, std::u32string_view piece) { final[i] = !piece.empty() && piece.back() == 0x3C2; });
        return final;
    };
    const std::array<bool, 256> after_cased = finals({U"A*\u03a3\0", 4}), after_uncased = finals({U"1*\u03a3\0", 4});
    for (uint32_t k = 0; k < 256; ++k) {
        const uint32_t c = first + k;
        if (c == 0 || surrogate(c)) continue;  // neither, as their stand-in 'x' is not
        const bool ignorable = (block[k] & kCased) ? !after_uncased[k] : after_cased[k];
        if (ignorable) block[k] |= kIgnorable;
    }
}

inline CodePointTable<uint16_t>& class_table() {
    static CodePointTable<uint16_t> table;
    return table;
}

}  // namespace case_detail

// A code point's classes (ClassBit).
[[gnu::always_inline]] inline uint16_t classes_of(uint32_t c) {
    return case_detail::class_table().block(c, case_detail::learn_classes)[c & 255];
}

// The case mappings kept, each str's method of that name.
enum class Mapping { upper, lower, title, swapcase, casefold };

namespace case_detail {

// A mapping of one code point: its UTF-8 in the low six bytes (at most six: ΐ upper is three
// two-byte characters), the length in bits 56-58, and bit 59 set where the code point is cased.
constexpr int kLengthShift = 56;
constexpr uint64_t kCasedFlag = uint64_t(1) << 59;

inline const char* method_name(Mapping m) {
    switch (m) {
    case Mapping::upper: return "upper";
    case Mapping::lower: return "lower";
    case Mapping::title: return "title";
    case Mapping::swapcase: return "swapcase";
    default: return "casefold";
    }
}

// The UTF-8 of one code point into `out`; its length.
inline int put_utf8(uint32_t c, unsigned char* out) {
    if (c < 0x80) {
        out[0] = static_cast<unsigned char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
        out[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
    out[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 4;
}

template <Mapping M>
void learn_mapping(uint32_t first, std::array<uint64_t, 256>& block) {
    nb::object answer = call_method(method_name(M), block_text(first, {U"*\0", 2}));
    pieces(answer, [&](uint32_t i, std::u32string_view piece) {
        unsigned char bytes[8] = {};
        int size = 0;
        for (char32_t c : piece) {
            require(size + 4 <= 8, "a case mapping longer than its table holds");
            size += put_utf8(uint32_t(c), bytes + size);
        }
        require(size <= 6, "a case mapping longer than its table holds");
        uint64_t e = 0;
        std::memcpy(&e, bytes, 6);
        e |= uint64_t(size) << kLengthShift;
        if (classes_of(first + i) & kCased) e |= kCasedFlag;
        block[i] = e;
    });
    if (first == 0) block[0] = uint64_t(1) << kLengthShift;  // NUL is itself (its stand-in was not)
}

template <Mapping M>
CodePointTable<uint64_t>& mapping_table() {
    static CodePointTable<uint64_t> table;
    return table;
}

template <Mapping M>
[[gnu::always_inline]] inline uint64_t mapping_of(uint32_t c) {
    return mapping_table<M>().block(c, learn_mapping<M>)[c & 255];
}

// Whether the capital sigma at in[at, at + 2) of an entry of n bytes takes its final form:
// after a cased character and not before one, case-ignorable ones skipped both ways.
inline bool final_sigma(const unsigned char* in, size_t n, size_t at) {
    bool after_cased = false;
    for (size_t j = at; j > 0;) {
        --j;
        while (j > 0 && (in[j] & 0xC0) == 0x80) --j;
        size_t i = j;
        const uint16_t f = classes_of(unicode::next_code_point(in, i));
        if (f & kIgnorable) continue;
        after_cased = f & kCased;
        break;
    }
    if (!after_cased) return false;
    for (size_t i = at + 2; i < n;) {
        const uint16_t f = classes_of(unicode::next_code_point(in, i));
        if (!(f & kIgnorable)) return !(f & kCased);
    }
    return true;
}

// The lower case of a capital sigma in its entry, into out; its length.
inline size_t lower_sigma(const unsigned char* in, size_t n, size_t at, unsigned char* out) {
    out[0] = 0xCF;
    out[1] = final_sigma(in, n, at) ? 0x82 : 0x83;  // ς or σ
    return 2;
}

[[gnu::always_inline]] inline size_t put_mapping(uint64_t e, unsigned char* out) {
    std::memcpy(out, &e, 8);  // the length's byte past the six written over by what follows
    return size_t((e >> kLengthShift) & 7);
}

}  // namespace case_detail

// The room map_text may write for an entry of n bytes: a mapping is at most three times its
// code point's UTF-8, and each is stored as one word of eight bytes.
constexpr size_t mapped_room(size_t n) { return 3 * n + 8; }

// A mapping's values below CodePointTable's kLow (title case: and lower case's), learnt where they are not.
struct MappingLows {
    const uint64_t* own;
    const uint64_t* lower;
};
template <Mapping M>
MappingLows mapping_lows() {
    using namespace case_detail;
    return {mapping_table<M>().low(learn_mapping<M>),
            mapping_table<Mapping::lower>().low(learn_mapping<Mapping::lower>)};
}

// The mapping M of an entry of valid UTF-8 into `out` (mapped_room(n) bytes); the bytes written.
// `readable` bytes from `in` may be read (at least n): runs of ASCII are mapped eight at a time.
template <Mapping M>
[[gnu::always_inline]] inline size_t map_text(const unsigned char* in, size_t n, size_t readable, unsigned char* out,
                                              const MappingLows& lows) {
    using namespace case_detail;
    using unicode::kHighs;
    size_t w = 0;
    bool previous_cased = false;  // title case
    for (size_t i = 0; i < n;) {
        if (in[i] < 0x80) {
            if (i + 8 <= readable) {
                // up to eight ASCII bytes: all eight mapped and stored, the ASCII ones kept
                uint64_t word;
                std::memcpy(&word, in + i, 8);
                const size_t left = n - i;
                const uint64_t within = left >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * left)) - 1;
                const uint64_t longer = word & kHighs & within;  // a byte of a longer character
                const size_t k = longer ? size_t(__builtin_ctzll(longer)) / 8 : std::min<size_t>(left, 8);
                uint64_t flip;
                if constexpr (M == Mapping::upper) flip = unicode::lower_bits(word);
                else if constexpr (M == Mapping::lower || M == Mapping::casefold) flip = unicode::upper_bits(word);
                else if constexpr (M == Mapping::swapcase) flip = unicode::upper_bits(word) | unicode::lower_bits(word);
                else {
                    const uint64_t up = unicode::upper_bits(word), low = unicode::lower_bits(word);
                    const uint64_t after = ((up | low) << 8) | (previous_cased ? 0x80u : 0u);
                    flip = (after & up) | (~after & low);
                    previous_cased = ((up | low) >> (8 * k - 1)) & 1;
                }
                const uint64_t mapped = word ^ (flip >> 2);
                std::memcpy(out + w, &mapped, 8);
                w += k;
                i += k;
                continue;
            }
            const unsigned char b = in[i++];
            if constexpr (M == Mapping::upper) out[w++] = static_cast<unsigned char>(b ^ (unicode::lower(b) << 5));
            else if constexpr (M == Mapping::lower || M == Mapping::casefold)
                out[w++] = static_cast<unsigned char>(b ^ (unicode::upper(b) << 5));
            else if constexpr (M == Mapping::swapcase)
                out[w++] = static_cast<unsigned char>(b ^ (unicode::letter(b) << 5));
            else {
                out[w++] = (previous_cased ? unicode::upper(b) : unicode::lower(b)) ? b ^ 0x20 : b;
                previous_cased = unicode::letter(b);
            }
            continue;
        }
        const unsigned char lead = in[i];
        const size_t at = i;
        uint64_t e;
        if (lead < 0xE0) {
            // two bytes: the low table, without a block's pointer
            const uint32_t c = (uint32_t(lead & 0x1F) << 6) | (in[i + 1] & 0x3F);
            i += 2;
            if constexpr (M == Mapping::lower || M == Mapping::swapcase || M == Mapping::title)
                if (c == kCapitalSigma && (M != Mapping::title || previous_cased)) [[unlikely]] {
                    w += lower_sigma(in, n, at, out + w);
                    continue;  // title case: still after a cased character
                }
            e = M == Mapping::title && previous_cased ? lows.lower[c] : lows.own[c];
        } else {
            const uint32_t c = unicode::next_code_point(in, i);
            if constexpr (M == Mapping::title)
                e = previous_cased ? mapping_of<Mapping::lower>(c) : mapping_of<Mapping::title>(c);
            else e = mapping_of<M>(c);
        }
        w += put_mapping(e, out + w);
        if constexpr (M == Mapping::title) previous_cased = e & kCasedFlag;
    }
    return w;
}

// str's class test What of an entry of valid UTF-8 in one pass: ASCII bytes by their own rule,
// eight at a time where `readable` bytes from `p` may be read (at least n); any other code point
// by the kept table (`low`: classes_low()).
inline const uint16_t* classes_low() { return case_detail::class_table().low(case_detail::learn_classes); }

template <unicode::Test What>
[[gnu::always_inline]] inline bool test_text(const unsigned char* p, size_t n, size_t readable,
                                             const uint16_t* low_classes) {
    using unicode::kHighs;
    using unicode::Test;
    constexpr bool cased_test = What == Test::islower || What == Test::isupper || What == Test::istitle;
    if (!cased_test && n == 0) return false;
    bool cased = false, previous_cased = false;
    for (size_t i = 0; i < n;) {
        if (p[i] < 0x80) {
            uint64_t word = 0;
            size_t k = 1;
            uint64_t within = 0x80;
            if (i + 8 <= readable) {
                std::memcpy(&word, p + i, 8);
                const size_t left = n - i;
                within = left >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * left)) - 1;
                const uint64_t longer = word & kHighs & within;
                k = longer ? size_t(__builtin_ctzll(longer)) / 8 : std::min<size_t>(left, 8);
                within = k == 8 ? kHighs : kHighs & ((uint64_t(1) << (8 * k)) - 1);
            } else {
                word = p[i];
            }
            i += k;
            // the high bit of each of the k ASCII bytes in `within`
            const uint64_t up = unicode::upper_bits(word) & within, low = unicode::lower_bits(word) & within;
            // the answer known (a failing byte, or the entry's end) decided in one branch: an entry
            // of up to eight bytes ends here whatever the answer, so the branch is foreseen
            bool failed;
            if constexpr (What == Test::islower) {
                failed = up != 0;
                cased = cased || low;
            } else if constexpr (What == Test::isupper) {
                failed = low != 0;
                cased = cased || up;
            } else if constexpr (What == Test::istitle) {
                const uint64_t letters = up | low;
                const uint64_t after = (letters << 8) | (previous_cased ? 0x80u : 0u);
                failed = ((after & up) | (~after & low)) != 0;
                cased = cased || letters;
                previous_cased = (letters >> (8 * k - 1)) & 1;
            } else {
                uint64_t ok;
                if constexpr (What == Test::isalpha) ok = up | low;
                else if constexpr (What == Test::isalnum) ok = up | low | (unicode::digit_bits(word) & within);
                else if constexpr (What == Test::isspace) ok = unicode::space_bits(word) & within;
                else ok = unicode::digit_bits(word) & within;  // isdigit, isnumeric, isdecimal
                failed = ok != within;
            }
            if (failed | (i >= n)) return !failed && (!cased_test || cased);
            continue;
        }
        uint16_t f;
        if (p[i] < 0xE0) {
            f = low_classes[(uint32_t(p[i] & 0x1F) << 6) | (p[i + 1] & 0x3F)];
            i += 2;
        } else {
            f = classes_of(unicode::next_code_point(p, i));
        }
        if constexpr (What == Test::islower) {
            if (f & (kUpper | kTitle)) return false;
            cased = cased || (f & kLower);
        } else if constexpr (What == Test::isupper) {
            if (f & (kLower | kTitle)) return false;
            cased = cased || (f & kUpper);
        } else if constexpr (What == Test::istitle) {
            if (f & (kUpper | kTitle)) {
                if (previous_cased) return false;
                previous_cased = cased = true;
            } else if (f & kLower) {
                if (!previous_cased) return false;
                previous_cased = cased = true;
            } else {
                previous_cased = false;
            }
        } else {
            constexpr uint16_t want = What == Test::isalpha     ? kAlpha
                                      : What == Test::isalnum   ? kAlnum
                                      : What == Test::isspace   ? kSpace
                                      : What == Test::isdigit   ? kDigit
                                      : What == Test::isnumeric ? kNumeric
                                                                : kDecimal;
            if (!(f & want)) return false;
        }
    }
    return cased_test ? cased : true;
}

}  // namespace nvx::wrangle2
