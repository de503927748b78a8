// Masking a request's secrets in the text of a reply that may echo them.
//
// An echo can carry a secret in any form it took on the way: raw, URL-encoded
// (either hex case, "+" for a blank), JSON-escaped by any encoder ("\/",
// "\uXXXX" for any character, surrogate pairs), HTML-escaped (named and
// numeric references, either case), as Python's repr writes it, or as UTF-8
// read back as Latin-1 (by a server reading a request header, or by requests
// reading a text/* body that names no charset). Rather than spelling out every
// form of every secret (the forms multiply, and no list is ever complete), the
// reply is decoded and the secrets are looked for in the decoded texts: the
// reply as it is, each family decoded once, and each decoded again by each
// family (a secret as sent, URL-encoded or in JSON, then escaped once more by
// the echo); all of it also for the whole reply read back from Latin-1. Every
// decoded character keeps the span of the reply it came from, so a match masks
// the reply's own characters. Each decoding is one pass and each search a
// Knuth-Morris-Pratt scan, so the work is linear in the reply's length for a
// given set of secrets (a family that finds nothing to decode is skipped).
#include "nvx/nvx.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace nvx {

namespace {

// A text as a sequence of code points; code point k was decoded from the
// reply's characters [from[k], from[k + 1]) (the decoded characters tile the
// reply, so one start each and the reply's end last suffice).
struct View {
    std::vector<Py_UCS4> cp;
    std::vector<Py_ssize_t> from;
    bool plus_is_space = false;  // passed through URL decoding: "+" and " " are one character
    size_t size() const { return cp.size(); }
};

std::vector<Py_UCS4> code_points(nb::handle text) {
    PyObject* o = text.ptr();
    Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    int kind = PyUnicode_KIND(o);
    const void* data = PyUnicode_DATA(o);
    std::vector<Py_UCS4> out(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = PyUnicode_READ(kind, data, i);
    return out;
}

int hex_digit(Py_UCS4 c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

// The value of `count` hex digits at in.cp[at...], or -1.
long hex_at(const View& in, size_t at, size_t count) {
    if (at + count > in.size()) return -1;
    long value = 0;
    for (size_t k = 0; k < count; ++k) {
        int d = hex_digit(in.cp[at + k]);
        if (d < 0) return -1;
        value = value * 16 + d;
    }
    return value;
}

class Decoder {
public:
    Decoder(const View& in, View& out, SignalCheck& signals) : in_(in), out_(out), signals_(signals) {
        out_.cp.reserve(in.size());
        out_.from.reserve(in.size() + 1);
        out_.plus_is_space = in.plus_is_space;
    }
    // The end of the last character, as the decoding function returns.
    ~Decoder() { out_.from.push_back(in_.from[in_.size()]); }
    // One character decoded from the input's characters starting at `first`
    // (up to where the next one starts).
    void emit(Py_UCS4 c, size_t first) {
        out_.cp.push_back(c);
        out_.from.push_back(in_.from[first]);
    }
    void raw(size_t i) { emit(in_.cp[i], i); }
    void tick() { signals_.tick(); }

    // Bytes escaped one by one (%HH, \xHH), each `width` characters wide from
    // `at` on, read as UTF-8 where they form a whole character, else each as
    // the character of its own value (Latin-1). Returns where the run ends.
    template <typename ByteAt>
    size_t bytes(size_t at, size_t width, ByteAt byte_at) {
        std::vector<std::pair<int, size_t>> run;  // (byte, where its escape starts)
        for (size_t i = at;; i += width) {
            int b = byte_at(i);
            if (b < 0) break;
            run.emplace_back(b, i);
            tick();
        }
        size_t k = 0;
        while (k < run.size()) {
            size_t len = utf8_length(run, k);
            if (len == 0) {
                emit(static_cast<Py_UCS4>(run[k].first), run[k].second);
                ++k;
                continue;
            }
            Py_UCS4 c = static_cast<Py_UCS4>(run[k].first & (len == 1 ? 0x7F : (0xFF >> (len + 1))));
            for (size_t j = 1; j < len; ++j) c = (c << 6) | static_cast<Py_UCS4>(run[k + j].first & 0x3F);
            emit(c, run[k].second);
            k += len;
        }
        return run.empty() ? at : run.back().second + width;
    }

private:
    // The length of the well-formed UTF-8 sequence starting at run[k], or 0.
    static size_t utf8_length(const std::vector<std::pair<int, size_t>>& run, size_t k) {
        int b0 = run[k].first;
        size_t len = b0 < 0x80                  ? 1
                     : b0 >= 0xC2 && b0 <= 0xDF ? 2
                     : b0 >= 0xE0 && b0 <= 0xEF ? 3
                     : b0 >= 0xF0 && b0 <= 0xF4 ? 4
                                                : 0;
        if (len == 0 || k + len > run.size()) return 0;
        for (size_t j = 1; j < len; ++j)
            if ((run[k + j].first & 0xC0) != 0x80) return 0;
        int b1 = len > 1 ? run[k + 1].first : 0;
        if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 > 0x9F) || (b0 == 0xF0 && b1 < 0x90) ||
            (b0 == 0xF4 && b1 > 0x8F))
            return 0;
        return len;
    }

    const View& in_;
    View& out_;
    SignalCheck& signals_;
};

// JSON's escapes and Python's repr escapes: one family, as both start at "\".
bool decode_backslashes(const View& in, View& out, SignalCheck& signals) {
    Decoder d(in, out, signals);
    bool changed = false;
    const size_t n = in.size();
    size_t i = 0;
    while (i < n) {
        d.tick();
        if (in.cp[i] != '\\' || i + 1 >= n) {
            d.raw(i++);
            continue;
        }
        Py_UCS4 c = in.cp[i + 1];
        Py_UCS4 simple = 0;
        switch (c) {
        case '"':
        case '\'':
        case '\\':
        case '/': simple = c; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        default: break;
        }
        if (simple) {
            d.emit(simple, i);
            i += 2;
            changed = true;
            continue;
        }
        if (c == 'u') {
            long v = hex_at(in, i + 2, 4);
            if (v >= 0) {
                // A surrogate pair written as two escapes is one character.
                if (v >= 0xD800 && v <= 0xDBFF && i + 11 < n && in.cp[i + 6] == '\\' && in.cp[i + 7] == 'u') {
                    long low = hex_at(in, i + 8, 4);
                    if (low >= 0xDC00 && low <= 0xDFFF) {
                        d.emit(static_cast<Py_UCS4>(0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00)), i);
                        i += 12;
                        changed = true;
                        continue;
                    }
                }
                d.emit(static_cast<Py_UCS4>(v), i);
                i += 6;
                changed = true;
                continue;
            }
        } else if (c == 'U') {
            long v = hex_at(in, i + 2, 8);
            if (v >= 0 && v <= 0x10FFFF) {
                d.emit(static_cast<Py_UCS4>(v), i);
                i += 10;
                changed = true;
                continue;
            }
        } else if (c == 'x' && hex_at(in, i + 2, 2) >= 0) {
            // repr of bytes writes a character's UTF-8 bytes so; repr of a str
            // writes a character below 0x100 so.
            i = d.bytes(i, 4, [&](size_t at) -> int {
                if (at + 1 >= n || in.cp[at] != '\\' || in.cp[at + 1] != 'x') return -1;
                return static_cast<int>(hex_at(in, at + 2, 2));
            });
            changed = true;
            continue;
        }
        d.raw(i++);
    }
    return changed;
}

// URL encoding: %HH in either case (UTF-8 bytes), "+" for a blank.
bool decode_percent(const View& in, View& out, SignalCheck& signals) {
    Decoder d(in, out, signals);
    bool changed = false;
    const size_t n = in.size();
    size_t i = 0;
    while (i < n) {
        d.tick();
        if (in.cp[i] == '+') changed = true;
        if (in.cp[i] != '%' || hex_at(in, i + 1, 2) < 0) {
            d.raw(i++);
            continue;
        }
        i = d.bytes(i, 3, [&](size_t at) -> int {
            if (at >= n || in.cp[at] != '%') return -1;
            return static_cast<int>(hex_at(in, at + 1, 2));
        });
        changed = true;
    }
    out.plus_is_space = true;
    return changed;
}

// HTML character references: &#NN; &#xHH; (either case) and the named ones
// of HTML5 (html.entities.html5, as html.unescape knows them).
constexpr size_t longest_entity_name = 40;

bool decode_html(const View& in, View& out, SignalCheck& signals) {
    Decoder d(in, out, signals);
    bool changed = false;
    const size_t n = in.size();
    nb::object entities;
    size_t i = 0;
    while (i < n) {
        d.tick();
        if (in.cp[i] != '&' || i + 2 >= n) {
            d.raw(i++);
            continue;
        }
        size_t j = i + 1;
        if (in.cp[j] == '#') {
            bool hex = in.cp[j + 1] == 'x' || in.cp[j + 1] == 'X';
            j += hex ? 2 : 1;
            long value = 0;
            size_t digits = 0;
            while (j < n && digits < 8) {
                int v = hex ? hex_digit(in.cp[j]) : (in.cp[j] >= '0' && in.cp[j] <= '9' ? int(in.cp[j] - '0') : -1);
                if (v < 0) break;
                value = value * (hex ? 16 : 10) + v;
                ++digits;
                ++j;
            }
            if (digits > 0 && j < n && in.cp[j] == ';' && value <= 0x10FFFF) {
                d.emit(static_cast<Py_UCS4>(value), i);
                i = j + 1;
                changed = true;
                continue;
            }
            d.raw(i++);
            continue;
        }
        while (j < n && j - i <= longest_entity_name && in.cp[j] < 0x80 && Py_UNICODE_ISALNUM(in.cp[j])) ++j;
        if (j == i + 1 || j >= n || in.cp[j] != ';') {
            d.raw(i++);
            continue;
        }
        std::string name;
        for (size_t k = i + 1; k <= j; ++k) name.push_back(static_cast<char>(in.cp[k]));
        if (!entities) entities = import_attr("html.entities", "html5");
        PyObject* found = PyDict_Check(entities.ptr()) ? PyDict_GetItemString(entities.ptr(), name.c_str()) : nullptr;
        if (!found || !PyUnicode_Check(found) || PyUnicode_GET_LENGTH(found) == 0) {
            d.raw(i++);
            continue;
        }
        // A reference to two characters: the second from its ";", so each keeps a span.
        std::vector<Py_UCS4> decoded = code_points(found);
        for (size_t k = 0; k < decoded.size(); ++k) d.emit(decoded[k], k == 0 ? i : j);
        i = j + 1;
        changed = true;
    }
    return changed;
}

// A UTF-8 text read as Latin-1 (what requests does with a text/* body that
// names no charset): each run of characters U+0080..U+00FF that spells a
// character's UTF-8 bytes is that character.
bool decode_latin1_read_utf8(const View& in, View& out, SignalCheck& signals) {
    Decoder d(in, out, signals);
    bool changed = false;
    const size_t n = in.size();
    auto high = [&](size_t at) -> int {
        return at < n && in.cp[at] >= 0x80 && in.cp[at] <= 0xFF ? int(in.cp[at]) : -1;
    };
    size_t i = 0;
    while (i < n) {
        d.tick();
        if (high(i) < 0) {
            d.raw(i++);
            continue;
        }
        size_t start = i, emitted = out.cp.size();
        i = d.bytes(i, 1, high);
        changed = changed || out.cp.size() - emitted < i - start;
    }
    return changed;
}

// The misreading also happens inside an echo: a server that reads a request's
// UTF-8 header as Latin-1 (as HTTP servers read headers) and escapes that.
using Family = bool (*)(const View&, View&, SignalCheck&);
constexpr std::array<Family, 4> families = {decode_backslashes, decode_percent, decode_html, decode_latin1_read_utf8};

Py_UCS4 folded(Py_UCS4 c, bool plus_is_space) { return plus_is_space && c == '+' ? Py_UCS4(' ') : c; }

bool is_word(Py_UCS4 c) { return c == '_' || Py_UNICODE_ISALNUM(c); }

// A secret shorter than this is masked only where it stands alone (no letter,
// digit or "_" beside it): inside a word it shows nothing, and masking it there
// would mangle the text (and spell the secret out by its gaps).
constexpr size_t shortest_masked_anywhere = 4;

struct Secret {
    std::vector<Py_UCS4> pattern[2];  // as is, and with "+" for " " folded
    std::vector<size_t> failure[2];   // Knuth-Morris-Pratt failure links of each
    bool alone = false;

    explicit Secret(std::vector<Py_UCS4> cps) {
        alone = cps.size() < shortest_masked_anywhere;
        for (int f = 0; f < 2; ++f) {
            pattern[f] = cps;
            for (auto& c : pattern[f]) c = folded(c, f == 1);
            auto& p = pattern[f];
            auto& fail = failure[f];
            fail.assign(p.size(), 0);
            for (size_t q = 1, k = 0; q < p.size(); ++q) {
                while (k > 0 && p[q] != p[k]) k = fail[k - 1];
                if (p[q] == p[k]) ++k;
                fail[q] = k;
            }
        }
    }
};

// Marks in `reach` every span of the reply where `view` shows a secret:
// reach[a] is the furthest end of a masked span starting at a.
void find(const View& view, const std::vector<Secret>& secrets, std::vector<Py_ssize_t>& reach, SignalCheck& signals) {
    const int f = view.plus_is_space ? 1 : 0;
    const size_t n = view.size();
    for (const Secret& s : secrets) {
        const auto& p = s.pattern[f];
        const auto& fail = s.failure[f];
        const size_t m = p.size();
        if (m == 0 || m > n) continue;
        for (size_t i = 0, k = 0; i < n; ++i) {
            signals.tick();
            Py_UCS4 c = folded(view.cp[i], view.plus_is_space);
            while (k > 0 && c != p[k]) k = fail[k - 1];
            if (c == p[k]) ++k;
            if (k < m) continue;
            size_t first = i + 1 - m;
            k = fail[k - 1];
            if (s.alone && ((first > 0 && is_word(view.cp[first - 1])) || (i + 1 < n && is_word(view.cp[i + 1]))))
                continue;
            Py_ssize_t a = view.from[first], b = view.from[i + 1];
            auto& r = reach[static_cast<size_t>(a)];
            if (b > r) r = b;
        }
    }
}

}  // namespace

nb::object mask_secrets(nb::handle text, nb::handle secrets) {
    if (!PyUnicode_Check(text.ptr())) return nb::borrow(text);
    std::vector<Secret> wanted;
    std::vector<nb::object> seen;
    for (nb::handle secret : secrets) {
        if (!PyUnicode_Check(secret.ptr()) || PyUnicode_GET_LENGTH(secret.ptr()) == 0) continue;
        bool repeated = false;
        for (const auto& earlier : seen) repeated = repeated || PyUnicode_Compare(earlier.ptr(), secret.ptr()) == 0;
        if (repeated) continue;
        seen.push_back(nb::borrow(secret));
        wanted.emplace_back(code_points(secret));
    }
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    if (wanted.empty() || n == 0) return nb::borrow(text);

    SignalCheck signals;
    View reply;
    reply.cp = code_points(text);
    reply.from.resize(static_cast<size_t>(n) + 1);
    for (Py_ssize_t i = 0; i <= n; ++i) reply.from[static_cast<size_t>(i)] = i;
    std::vector<Py_ssize_t> reach(static_cast<size_t>(n), -1);
    auto search_from = [&](const View& root) {
        find(root, wanted, reach, signals);
        for (Family first : families) {
            View once;
            if (!first(root, once, signals)) continue;
            find(once, wanted, reach, signals);
            for (Family second : families) {
                View twice;
                if (second(once, twice, signals)) find(twice, wanted, reach, signals);
            }
        }
    };
    search_from(reply);
    // A wrong charset may be how the whole body was read, outside every escape.
    View misread;
    if (decode_latin1_read_utf8(reply, misread, signals)) search_from(misread);

    // The reply with each union of overlapping masked spans as one "***".
    nb::list pieces;
    Py_ssize_t kept = 0, i = 0;
    bool masked = false;
    while (i < n) {
        Py_ssize_t end = reach[static_cast<size_t>(i)];
        if (end <= i) {
            ++i;
            continue;
        }
        for (Py_ssize_t j = i; j < end; ++j) end = std::max(end, reach[static_cast<size_t>(j)]);
        if (i > kept) pieces.append(checked(PyUnicode_Substring(text.ptr(), kept, i)));
        pieces.append(nb::str("***"));
        masked = true;
        kept = i = end;
    }
    if (!masked) return nb::borrow(text);
    if (kept < n) pieces.append(checked(PyUnicode_Substring(text.ptr(), kept, n)));
    return nb::str("").attr("join")(pieces);
}

}  // namespace nvx
