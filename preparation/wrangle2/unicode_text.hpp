// Python's str rules on UTF-8 bytes, where they need no table: the case
// mappings and character classes of ASCII texts (within ASCII they involve only
// the letters, digits and whitespace), code-point counts, and searches (UTF-8 is
// self-synchronising, so a byte match of valid texts is a code-point match).
// Everything else goes through str's own methods. The literal searches of a
// column run over its whole data buffer at once (`*_in` below): a match of a
// valid UTF-8 needle is mapped back to its entry by the offsets, and one that
// runs over an entry's end counts for none.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nvx::wrangle2::unicode {

constexpr bool upper(unsigned char c) { return unsigned(c - 'A') < 26u; }
constexpr bool lower(unsigned char c) { return unsigned(c - 'a') < 26u; }
constexpr bool letter(unsigned char c) { return upper(c) || lower(c); }
constexpr bool digit(unsigned char c) { return unsigned(c - '0') < 10u; }
// str.isspace within ASCII: \t \n \v \f \r, the four separators 0x1c-0x1f and the blank
constexpr bool space(unsigned char c) { return (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x20); }

// The same rules on eight bytes of a word at once, each below 0x80 (where one is not, the bytes
// after it may be wrong: a carry runs into them): the high bit of each byte set where the byte is
// at least `c`, an upper or lower case letter, a digit, str.isspace.
constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
constexpr uint64_t at_least(uint64_t w, unsigned char c) { return (w + uint64_t(0x80 - c) * kOnes) & kHighs; }
constexpr uint64_t upper_bits(uint64_t w) { return at_least(w, 'A') & ~at_least(w, 'Z' + 1); }
constexpr uint64_t lower_bits(uint64_t w) { return at_least(w, 'a') & ~at_least(w, 'z' + 1); }
constexpr uint64_t digit_bits(uint64_t w) { return at_least(w, '0') & ~at_least(w, '9' + 1); }
constexpr uint64_t space_bits(uint64_t w) {
    return (at_least(w, '\t') & ~at_least(w, '\r' + 1)) | (at_least(w, 0x1c) & ~at_least(w, 0x21));
}

enum class Case { upper, lower, swapcase, title };

// An ASCII text's case mapping into `out` (n bytes); casefold is lower within ASCII.
inline void ascii_case(Case how, const unsigned char* in, size_t n, unsigned char* out) {
    // a loop of its own per mapping, without branches: the compiler vectorises it
    switch (how) {
    case Case::upper:
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(in[i] ^ (lower(in[i]) << 5));
        return;
    case Case::lower:
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(in[i] ^ (upper(in[i]) << 5));
        return;
    case Case::swapcase:
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(in[i] ^ (letter(in[i]) << 5));
        return;
    case Case::title: {  // upper after an uncased character, lower after a cased one
        bool previous_cased = false;
        for (size_t i = 0; i < n; ++i) {
            unsigned char c = in[i];
            out[i] = (previous_cased ? upper(c) : lower(c)) ? c ^ 0x20 : c;
            previous_cased = letter(c);
        }
        return;
    }
    }
}

enum class Test { isalnum, isalpha, isdigit, isspace, islower, isupper, istitle, isnumeric, isdecimal };

// str's class test of an ASCII text.
inline bool ascii_test(Test what, const unsigned char* in, size_t n) {
    if (what == Test::islower || what == Test::isupper) {
        bool cased = false;
        for (size_t i = 0; i < n; ++i) {
            if (what == Test::islower ? upper(in[i]) : lower(in[i])) return false;
            cased = cased || letter(in[i]);
        }
        return cased;
    }
    if (what == Test::istitle) {
        bool cased = false, previous_cased = false;
        for (size_t i = 0; i < n; ++i) {
            unsigned char c = in[i];
            if (upper(c)) {
                if (previous_cased) return false;
                previous_cased = cased = true;
            } else if (lower(c)) {
                if (!previous_cased) return false;
                previous_cased = cased = true;
            } else {
                previous_cased = false;
            }
        }
        return cased;
    }
    if (n == 0) return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = in[i];
        bool ok;
        switch (what) {
        case Test::isalnum: ok = letter(c) || digit(c); break;
        case Test::isalpha: ok = letter(c); break;
        case Test::isspace: ok = space(c); break;
        default: ok = digit(c); break;  // isdigit, isnumeric, isdecimal
        }
        if (!ok) return false;
    }
    return true;
}

// The code point at p[i] of valid UTF-8; i moves past it.
inline uint32_t next_code_point(const unsigned char* p, size_t& i) {
    uint32_t c = p[i++];
    if (c < 0x80) return c;
    if (c < 0xE0) return ((c & 0x1F) << 6) | (p[i++] & 0x3F);
    if (c < 0xF0) {
        c = ((c & 0x0F) << 12) | (uint32_t(p[i] & 0x3F) << 6) | (p[i + 1] & 0x3F);
        i += 2;
        return c;
    }
    c = ((c & 0x07) << 18) | (uint32_t(p[i] & 0x3F) << 12) | (uint32_t(p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
    i += 3;
    return c;
}

// The number of code points of valid UTF-8: the bytes that start one.
inline int64_t code_points(const char* p, size_t n) {
    // n less the continuation bytes (10xxxxxx), eight at a time: their flags
    // summed bytewise by a multiply
    int64_t count = int64_t(n);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        uint64_t flags = (w & ~(w << 1) & 0x8080808080808080ull) >> 7;
        count -= int64_t((flags * 0x0101010101010101ull) >> 56);
    }
    for (; i < n; ++i) count -= (static_cast<unsigned char>(p[i]) & 0xC0) == 0x80;
    return count;
}

// The bits set in a word, without the processor's own count (the build's baseline lacks it).
inline long long bit_count(uint64_t x) {
    x -= (x >> 1) & 0x5555555555555555ull;
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
    return (long long)((x * 0x0101010101010101ull) >> 56);
}

// Bit i set where byte at + i of p[0, size) is flagged by `flag` (a byte's rule: 0 or 1), none
// past size; `flags16(v)` the same rule on sixteen bytes at once (SSE2), as a movemask.
template <typename Flag, typename Flags16>
uint64_t byte_mask(const char* p, size_t size, size_t at, Flag&& flag, [[maybe_unused]] Flags16&& flags16) {
    uint64_t mask = 0;
#if defined(__SSE2__)
    if (at + 64 <= size) {
        for (int q = 0; q < 4; ++q) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + 16 * q));
            mask |= uint64_t(unsigned(flags16(v))) << (16 * q);
        }
        return mask;
    }
#endif
    for (size_t i = at; i < size && i < at + 64; ++i)
        mask |= uint64_t(flag(static_cast<unsigned char>(p[i]))) << (i - at);
    return mask;
}

// For each entry (entry k bytes[off[k] - off[0], off[k + 1] - off[0]), k < n) `put(k, size,
// flagged)`: its size and how many of its bytes `mask(at)` (byte_mask of the buffer's 64 bytes from
// at) flags, counted once over the buffer 64 bytes at a time, each entry's count the difference of
// two running counts at its ends.
template <typename O, typename M, typename P>
void flagged_in(const O* off, int64_t n, M&& mask_at, P&& put) {
    size_t block = 0;      // `mask` holds the 64 bytes from here
    long long before = 0;  // the flagged bytes before `block`
    uint64_t mask = mask_at(size_t(0));
    long long previous = 0;  // the flagged bytes before the entry's start
    size_t start = 0;
    for (int64_t k = 0; k < n; ++k) {
        const size_t end = size_t(off[k + 1] - off[0]);
        while (end >= block + 64) {
            before += bit_count(mask);
            block += 64;
            mask = mask_at(block);
        }
        const long long through = before + bit_count(mask & ((uint64_t(1) << (end - block)) - 1));
        put(k, end - start, through - previous);
        previous = through;
        start = end;
    }
}

// Whether an ASCII byte passes a class test that asks every character (isalpha, isalnum, isdigit,
// isspace, isnumeric, isdecimal: within ASCII the letters, digits and whitespace).
template <Test What>
constexpr bool ascii_passes(unsigned char c) {
    if constexpr (What == Test::isalpha) return letter(c);
    else if constexpr (What == Test::isalnum) return letter(c) || digit(c);
    else if constexpr (What == Test::isspace) return space(c);
    else return digit(c);
}
template <Test What>
constexpr bool every_character_test() {
    return What != Test::islower && What != Test::isupper && What != Test::istitle;
}

// str's class test What (every_character_test) of each entry of an ASCII buffer: not empty, and no
// byte failing, the failing bytes found once over the buffer, 64 at a time (an entry needs the
// bits of its bytes in the last block and the last failing byte before that block: no count).
template <Test What, typename O>
void ascii_tests_in(const char* bytes, const O* off, int64_t n, bool* out) {
    const size_t total = size_t(off[n] - off[0]);
    auto fails = [](unsigned char c) { return !ascii_passes<What>(c); };
#if defined(__SSE2__)
    // b - lo below `span` (unsigned), as a signed compare after moving the range by 0x80
    auto within = [](__m128i v, char lo, int span) {
        const __m128i moved = _mm_xor_si128(_mm_sub_epi8(v, _mm_set1_epi8(lo)), _mm_set1_epi8(char(0x80)));
        return _mm_cmplt_epi8(moved, _mm_set1_epi8(char(-128 + span)));
    };
    auto fails16 = [&](__m128i v) {
        const __m128i letters = within(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 26);
        const __m128i digits = within(v, '0', 10);
        __m128i ok;
        if constexpr (What == Test::isalpha) ok = letters;
        else if constexpr (What == Test::isalnum) ok = _mm_or_si128(letters, digits);
        else if constexpr (What == Test::isspace) ok = _mm_or_si128(within(v, '\t', 5), within(v, 0x1c, 5));
        else ok = digits;
        return ~_mm_movemask_epi8(ok) & 0xFFFF;
    };
#else
    auto fails16 = [](auto) { return 0; };
#endif
    size_t block = 0;  // `mask` holds the 64 bytes from here
    uint64_t mask = byte_mask(bytes, total, 0, fails, fails16);
    int64_t last = -1;  // the last failing byte before `block`
    size_t start = 0;
    for (int64_t k = 0; k < n; ++k) {
        const size_t end = size_t(off[k + 1] - off[0]);
        while (end >= block + 64) {
            if (mask) last = int64_t(block) + 63 - __builtin_clzll(mask);
            block += 64;
            mask = byte_mask(bytes, total, block, fails, fails16);
        }
        // the entry's bytes in this block, [max(start, block), end): none failing, nor one before it
        // since its start; without a branch on the answer
        const size_t from = start > block ? start - block : 0;
        const uint64_t entry = ((uint64_t(1) << (end - block)) - 1) & ~((uint64_t(1) << from) - 1);
        out[k] = (end > start) & ((mask & entry) == 0) & (last < int64_t(start));
        start = end;
    }
}

// The code points of each entry of valid UTF-8: its bytes less its continuation bytes (10xxxxxx).
template <typename O>
void lengths_in(const char* bytes, const O* off, int64_t n, long long* out) {
    const size_t total = size_t(off[n] - off[0]);
    auto continuation = [](unsigned char b) { return (b & 0xC0) == 0x80; };
#if defined(__SSE2__)
    // signed: 0x80-0xBF are below 0xC0's -64
    auto continuations = [](__m128i v) { return _mm_movemask_epi8(_mm_cmplt_epi8(v, _mm_set1_epi8(-64))); };
#else
    auto continuations = [](auto) { return 0; };
#endif
    flagged_in(
        off, n, [&](size_t at) { return byte_mask(bytes, total, at, continuation, continuations); },
        [&](int64_t k, size_t size, long long flagged) { out[k] = (long long)size - flagged; });
}

// The byte offset of code point `k` of valid UTF-8 (`k` at most their number).
inline size_t byte_of(const char* p, size_t n, int64_t k) {
    size_t i = 0;
    for (; i < n; ++i)
        if ((static_cast<unsigned char>(p[i]) & 0xC0) != 0x80 && k-- == 0) break;
    return i;
}

// text[start:stop] of valid UTF-8 by the slice rule (step 1) in code points,
// as the byte range it takes; `ascii` when every byte is below 0x80.
inline std::pair<size_t, size_t> cut_bytes(const char* p, size_t n, bool ascii, int64_t start, int64_t stop) {
    const int64_t length = ascii ? int64_t(n) : code_points(p, n);
    auto adjust = [&](int64_t& at) {
        if (at < 0) at = at + length < 0 ? 0 : at + length;
        else if (at > length) at = length;
    };
    adjust(start);
    adjust(stop);
    if (stop <= start) return {0, 0};
    if (ascii) return {size_t(start), size_t(stop)};
    size_t from = byte_of(p, n, start);
    return {from, from + byte_of(p + from, n - from, stop - start)};
}

// " ".join(text.split()) of an ASCII text into `out` (room for n bytes); the bytes written.
inline size_t ascii_squeeze(const unsigned char* in, size_t n, unsigned char* out) {
    size_t w = 0;
    for (size_t i = 0; i < n;) {
        while (i < n && space(in[i])) ++i;
        if (i == n) break;
        if (w) out[w++] = ' ';
        while (i < n && !space(in[i])) out[w++] = in[i++];
    }
    return w;
}

#if defined(__SSE2__)
// Whether " ".join(text.split()) gives a text of `size` bytes (at most 16) back as it is, from the 16
// bytes read at p: no whitespace but single blanks between words. A byte that may start a longer
// whitespace character (0xC2: U+0085, U+00A0; 0xE1 to 0xE3: U+1680, U+2000 to U+205F, U+3000) counts
// as whitespace here, which leaves the text to the exact squeeze.
inline bool squeezed_alike(const char* p, size_t size) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    auto within = [&](char low, char span) {  // low <= byte <= low + span, unsigned
        const __m128i t = _mm_sub_epi8(v, _mm_set1_epi8(low));
        return _mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(span)), t);
    };
    const __m128i other =
        _mm_or_si128(_mm_or_si128(within('\t', 4), within(0x1c, 3)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(char(0xC2))), within(char(0xE1), 2)));
    const unsigned bytes = (1u << size) - 1;
    const unsigned blanks = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')))) & bytes;
    const unsigned others = unsigned(_mm_movemask_epi8(other)) & bytes;
    // no blank first, last ((bytes + 1) >> 1 is the last byte's bit), or after another
    return (others | (blanks & (1u | ((bytes + 1) >> 1) | (blanks >> 1)))) == 0;
}
#endif

// " ".join(text.split()) of valid UTF-8 into `out` (room for n bytes), the
// whitespace by `is_space` of a code point; the bytes written.
template <typename Space>
size_t text_squeeze(const unsigned char* in, size_t n, unsigned char* out, Space&& is_space) {
    size_t w = 0, i = 0;
    bool in_word = false;
    while (i < n) {
        size_t at = i;
        uint32_t c = next_code_point(in, i);
        if (is_space(c)) {
            in_word = false;
            continue;
        }
        if (!in_word && w) out[w++] = ' ';
        in_word = true;
        while (at < i) out[w++] = in[at++];
    }
    return w;
}

// The offset of `needle` in a short text: a loop on the first byte, cheaper
// than the library's search for the few bytes of a column's entry.
inline size_t find_short(std::string_view hay, std::string_view needle, size_t from = 0) {
    if (needle.empty()) return from <= hay.size() ? from : std::string_view::npos;
    if (hay.size() > 64 || needle.size() > hay.size()) return hay.find(needle, from);
    const char first = needle[0];
    for (size_t i = from, last = hay.size() - needle.size(); i <= last && i < hay.size(); ++i) {
        if (hay[i] != first) continue;
        size_t k = 1;
        while (k < needle.size() && hay[i + k] == needle[k]) ++k;
        if (k == needle.size()) return i;
    }
    return std::string_view::npos;
}

// The first byte offset of `needle` in `hay` at or after `from`, or -1.
inline int64_t find_bytes(std::string_view hay, std::string_view needle, size_t from) {
    size_t at = find_short(hay, needle, from);
    return at == std::string_view::npos ? -1 : int64_t(at);
}

// str.count of a non-empty needle: non-overlapping byte matches.
inline int64_t count_bytes(std::string_view hay, std::string_view needle) {
    int64_t count = 0;
    for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) ++count;
    return count;
}

// str.find(needle, start, end) on a text of n code points, the bounds by the
// slice rule, where positions are bytes (an ASCII text).
inline int64_t ascii_find(std::string_view hay, std::string_view needle, int64_t start, int64_t end) {
    const int64_t n = int64_t(hay.size());
    if (end > n) end = n;
    else if (end < 0 && (end += n) < 0) end = 0;
    if (start < 0 && (start += n) < 0) start = 0;
    if (end - start < int64_t(needle.size())) return -1;
    if (needle.empty()) return start;
    int64_t at = find_bytes(hay.substr(0, size_t(end)), needle, size_t(start));
    return at;
}

}  // namespace nvx::wrangle2::unicode

namespace nvx::wrangle2::unicode {

// str.find(needle, start, end) on valid UTF-8, the bounds in code points by
// the slice rule, the answer in code points.
inline int64_t text_find(std::string_view hay, std::string_view needle, int64_t start, int64_t end) {
    const int64_t n = code_points(hay.data(), hay.size());
    if (end > n) end = n;
    else if (end < 0 && (end += n) < 0) end = 0;
    if (start < 0 && (start += n) < 0) start = 0;
    if (end - start < code_points(needle.data(), needle.size())) return -1;
    if (needle.empty()) return start;
    size_t from = byte_of(hay.data(), hay.size(), start);
    size_t to = from + byte_of(hay.data() + from, hay.size() - from, end - start);
    size_t at = hay.substr(0, to).find(needle, from);
    if (at == std::string_view::npos) return -1;
    return start + code_points(hay.data() + from, at - from);
}

}  // namespace nvx::wrangle2::unicode

namespace nvx::wrangle2::unicode {

// Whether `needle` (at least two bytes) stands at p[pos] where its first and last bytes do.
inline bool middle_matches(const char* p, size_t pos, std::string_view needle) {
    size_t i = 1;
    while (i + 1 < needle.size() && p[pos + i] == needle[i]) ++i;
    return i + 1 >= needle.size();
}

// The matches of `needle` (not empty) in p[0, size), in order: `found(pos)` for
// each, which returns the first place a next match may start (past pos; size or
// more to stop). Sixteen starts at a time where SSE2 is there: the places where
// the needle's first and last bytes both stand, each then compared whole.
template <typename F>
void scan(const char* p, size_t size, std::string_view needle, F&& found) {
    const size_t m = needle.size();
    if (size < m) return;
    const size_t last = size - m;  // the last place a match can start
    size_t next = 0;               // no match starts before it
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(needle[0]), final = _mm_set1_epi8(needle[m - 1]);
    while (next + 16 <= last + 1) {
        const size_t at = next;
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
        const __m128i z = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + m - 1));
        unsigned mask = unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(z, final))));
        next = at + 16;
        while (mask) {
            const size_t pos = at + size_t(__builtin_ctz(mask));
            mask &= mask - 1;
            if (!middle_matches(p, pos, needle)) continue;
            const size_t resume = found(pos);
            if (resume >= at + 16) {
                next = resume;
                break;
            }
            mask &= ~0u << (resume - at);
        }
    }
#endif
    for (size_t pos = next; pos <= last; ++pos)
        if (p[pos] == needle[0] && p[pos + m - 1] == needle[m - 1] && middle_matches(p, pos, needle))
            pos = found(pos) - 1;
}

// The entries of one data buffer: entry k is bytes[off[k] - off[0], off[k + 1] - off[0]), k < n
// (`bytes` the first entry's first byte). For each entry holding `needle` (not empty) at all:
// `short_entry(k, p, mask)` where the entry is short (at most sixteen places a match can start,
// read in one step): bit i of `mask` set where the needle's first and last bytes stand at p[i]
// (for a needle of one or two bytes, exactly where it stands); else `long_entry(k, p, size)`;
// `too_short(k)` for an entry shorter than the needle.
struct NoEntry {
    void operator()(int64_t) const {}
};
template <typename O, typename S, typename L, typename T = NoEntry>
void entries_in(const char* bytes, const O* off, int64_t n, std::string_view needle, S&& short_entry, L&& long_entry,
                T&& too_short = {}) {
    const size_t m = needle.size();
    [[maybe_unused]] const char* const end = bytes + (off[n] - off[0]);
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(needle[0]), final = _mm_set1_epi8(needle[m - 1]);
#endif
    for (int64_t k = 0; k < n; ++k) {
        const char* p = bytes + (off[k] - off[0]);
        const size_t size = size_t(off[k + 1] - off[k]);
        if (size < m) {
            too_short(k);
            continue;
        }
#if defined(__SSE2__)
        const size_t starts = size - m + 1;
        if (starts <= 16 && size_t(end - p) >= 15 + m) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const __m128i z = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + m - 1));
            const unsigned mask =
                unsigned(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(z, final))));
            short_entry(k, p, mask & ((1u << starts) - 1));
            continue;
        }
#endif
        long_entry(k, p, size);
    }
}

// `found(k, pos)` for each match of `needle` (not empty) in an entry, `pos` its byte there, which
// returns where a next match in the entry may start (the entry's size or more: none).
template <typename O, typename F>
void matches_in(const char* bytes, const O* off, int64_t n, std::string_view needle, F&& found) {
    entries_in(
        bytes, off, n, needle,
        [&](int64_t k, const char* p, unsigned mask) {
            while (mask) {
                const size_t pos = size_t(__builtin_ctz(mask));
                mask &= mask - 1;
                if (needle.size() > 2 && !middle_matches(p, pos, needle)) continue;
                const size_t resume = found(k, pos);
                if (resume >= 16) break;
                mask &= ~0u << resume;
            }
        },
        [&](int64_t k, const char* p, size_t size) {
            scan(p, size, needle, [&](size_t pos) { return found(k, pos); });
        });
}

// Whether each entry holds `needle` (a valid UTF-8 text).
template <typename O>
void contains_in(const char* bytes, const O* off, int64_t n, std::string_view needle, bool* out) {
    if (needle.empty()) {
        for (int64_t k = 0; k < n; ++k) out[k] = true;
        return;
    }
    for (int64_t k = 0; k < n; ++k) out[k] = false;
    if (needle.size() <= 2) {
        // a short entry's candidates are its matches: no branch on them
        entries_in(
            bytes, off, n, needle, [&](int64_t k, const char*, unsigned mask) { out[k] = mask != 0; },
            [&](int64_t k, const char* p, size_t size) {
                scan(p, size, needle, [&](size_t) {
                    out[k] = true;
                    return size;
                });
            });
        return;
    }
    matches_in(bytes, off, n, needle, [&](int64_t k, size_t) {
        out[k] = true;
        return size_t(off[k + 1] - off[k]);
    });
}

// str.count(needle) of each entry: non-overlapping matches; an empty needle the code points + 1.
template <typename O>
void count_in(const char* bytes, const O* off, int64_t n, std::string_view needle, long long* out) {
    if (needle.empty()) {
        for (int64_t k = 0; k < n; ++k)
            out[k] = code_points(bytes + (off[k] - off[0]), size_t(off[k + 1] - off[k])) + 1;
        return;
    }
    for (int64_t k = 0; k < n; ++k) out[k] = 0;
    auto count = [&](int64_t k, size_t pos) {
        ++out[k];
        return pos + needle.size();
    };
    if (needle.size() == 1 || (needle.size() == 2 && needle[0] != needle[1])) {
        // matches that cannot overlap, each a candidate of a short entry: counted at once
        entries_in(
            bytes, off, n, needle, [&](int64_t k, const char*, unsigned mask) { out[k] = __builtin_popcount(mask); },
            [&](int64_t k, const char* p, size_t size) {
                scan(p, size, needle, [&](size_t pos) { return count(k, pos); });
            });
        return;
    }
    matches_in(bytes, off, n, needle, count);
}

// str.find(needle) + shift of each entry, in code points (bytes where `bytes_are_points`: ASCII texts).
// A short entry's first match is counted in code points within the sixteen bytes read for it: its byte
// less the continuation bytes (10xxxxxx) before it, so the data needs no pass to tell whether it is ASCII.
// That count is made for every entry in a stretch where the last one met many entries with longer
// characters, else only for such an entry (a branch that mostly goes one way).
template <typename O>
void find_in(const char* bytes, const O* off, int64_t n, std::string_view needle, bool bytes_are_points,
             long long shift, long long* out) {
    if (needle.empty()) {
        for (int64_t k = 0; k < n; ++k) out[k] = shift;
        return;
    }
    int64_t wide = 0;  // entries with a longer character met in the stretch
    auto run = [&](auto counted, int64_t from, int64_t count) {
        constexpr int how = decltype(counted)::value;  // 0: bytes, 1: where needed, 2: always
        const char* const first = bytes + (off[from] - off[0]);
        long long* const to = out + from;
        int64_t seen = 0;
        entries_in(
            first, off + from, count, needle,
            [&](int64_t k, [[maybe_unused]] const char* p, unsigned mask) {
                if (needle.size() > 2)  // candidates: the first that matches whole
                    while (mask && !middle_matches(p, size_t(__builtin_ctz(mask)), needle)) mask &= mask - 1;
                // the first match, or 16 for none: no branch on whether there is one
                const unsigned pos = unsigned(__builtin_ctz(mask | (1u << 16)));
                unsigned before = 0;
#if defined(__SSE2__)
                if constexpr (how != 0) {
                    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                    const unsigned high = unsigned(_mm_movemask_epi8(a)) & ((1u << pos) - 1);
                    if (how == 2) seen += high != 0;
                    if (how == 2 || high) {
                        if (how == 1) ++seen;
                        // a 1 for each continuation byte before the match, summed by SAD (no POPCNT in the
                        // base instruction set)
                        const __m128i tails =
                            _mm_cmpeq_epi8(_mm_and_si128(a, _mm_set1_epi8(char(0xC0))), _mm_set1_epi8(char(0x80)));
                        const __m128i lanes = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
                        const __m128i ahead = _mm_cmplt_epi8(lanes, _mm_set1_epi8(char(pos)));
                        const __m128i ones = _mm_and_si128(_mm_and_si128(tails, ahead), _mm_set1_epi8(1));
                        const __m128i sums = _mm_sad_epu8(ones, _mm_setzero_si128());
                        before = unsigned(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
                    }
                }
#endif
                to[k] = shift - 1 + (static_cast<long long>(pos) + 1 - before) * (pos < 16);
            },
            [&](int64_t k, const char* p, size_t size) {
                to[k] = shift - 1;
                scan(p, size, needle, [&](size_t pos) {
                    to[k] = (how == 0 ? int64_t(pos) : code_points(p, pos)) + shift;
                    return size;
                });
            },
            [&](int64_t k) { to[k] = shift - 1; });
        wide = seen;
    };
    if (bytes_are_points) return run(std::integral_constant<int, 0>{}, 0, n);
    constexpr int64_t stretch = 4096;
    bool many = false;
    for (int64_t from = 0; from < n; from += stretch) {
        const int64_t count = std::min(stretch, n - from);
        if (many) run(std::integral_constant<int, 2>{}, from, count);
        else run(std::integral_constant<int, 1>{}, from, count);
        many = wide * 16 > count;
    }
}

// Whether each entry starts (Direction < 0) or ends (> 0) with one of `tails` (valid UTF-8 texts).
template <int Direction, typename O>
void tailmatch_in(const char* bytes, const O* off, int64_t n, const std::string_view* tails, size_t count, bool* out) {
    const char* const end = bytes + (off[n] - off[0]);
    if (count == 1 && !tails[0].empty() && tails[0].size() <= 8) {
        // one short tail: compared as one word where eight bytes can be read there
        const size_t t = tails[0].size();
        uint64_t want = 0;
        std::memcpy(&want, tails[0].data(), t);
        const uint64_t mask = t == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * t)) - 1;
        for (int64_t k = 0; k < n; ++k) {
            const size_t size = size_t(off[k + 1] - off[k]);
            if (size < t) {
                out[k] = false;
                continue;
            }
            const char* at = bytes + (off[k] - off[0]) + (Direction < 0 ? 0 : size - t);
            if (end - at >= 8) {
                uint64_t w;
                std::memcpy(&w, at, 8);
                out[k] = ((w ^ want) & mask) == 0;
            } else {
                out[k] = std::memcmp(at, tails[0].data(), t) == 0;
            }
        }
        return;
    }
    for (int64_t k = 0; k < n; ++k) {
        const char* p = bytes + (off[k] - off[0]);
        const size_t size = size_t(off[k + 1] - off[k]);
        bool found = false;
        for (size_t t = 0; t < count && !found; ++t) {
            const std::string_view tail = tails[t];
            if (tail.size() > size) continue;
            const char* at = Direction < 0 ? p : p + (size - tail.size());
            size_t i = 0;  // short tails: a loop beats a call to memcmp
            while (i < tail.size() && at[i] == tail[i]) ++i;
            found = i == tail.size();
        }
        out[k] = found;
    }
}

}  // namespace nvx::wrangle2::unicode
