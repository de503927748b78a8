// Python's str rules on UTF-8 bytes, where they need no table: the case
// mappings and character classes of ASCII texts (within ASCII they involve only
// the letters, digits and whitespace), code-point counts, and searches (UTF-8 is
// self-synchronising, so a byte match of valid texts is a code-point match).
// Everything else goes through str's own methods.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

namespace nvx::wrangle2::unicode {

constexpr bool upper(unsigned char c) { return unsigned(c - 'A') < 26u; }
constexpr bool lower(unsigned char c) { return unsigned(c - 'a') < 26u; }
constexpr bool letter(unsigned char c) { return upper(c) || lower(c); }
constexpr bool digit(unsigned char c) { return unsigned(c - '0') < 10u; }
// str.isspace within ASCII: \t \n \v \f \r, the four separators 0x1c-0x1f and the blank
constexpr bool space(unsigned char c) { return (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x20); }

enum class Case { upper, lower, swapcase, title };

// An ASCII text's case mapping into `out` (n bytes); casefold is lower within ASCII.
inline void ascii_case(Case how, const unsigned char* in, size_t n, unsigned char* out) {
    bool previous_cased = false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = in[i];
        switch (how) {
            case Case::upper: out[i] = lower(c) ? c ^ 0x20 : c; break;
            case Case::lower: out[i] = upper(c) ? c ^ 0x20 : c; break;
            case Case::swapcase: out[i] = letter(c) ? c ^ 0x20 : c; break;
            case Case::title:  // upper after an uncased character, lower after a cased one
                out[i] = (previous_cased ? upper(c) : lower(c)) ? c ^ 0x20 : c;
                previous_cased = letter(c);
                break;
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

// The number of code points of valid UTF-8: the bytes that start one.
inline int64_t code_points(const char* p, size_t n) {
    int64_t count = 0;
    for (size_t i = 0; i < n; ++i) count += (static_cast<unsigned char>(p[i]) & 0xC0) != 0x80;
    return count;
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

// The first byte offset of `needle` in `hay` at or after `from`, or -1.
inline int64_t find_bytes(std::string_view hay, std::string_view needle, size_t from) {
    size_t at = hay.find(needle, from);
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
