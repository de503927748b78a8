// Reading JSON text into Python objects in C++, giving exactly what
// json.loads(text) gives. Only well-formed text in the common forms is read
// here; anything else (a syntax error, a lone surrogate escape, a huge integer,
// deep nesting, bytes) goes to json.loads itself, which then returns the value
// or raises its own JSONDecodeError with its own position. The text is read in its own storage (one, two or
// four bytes a character), as json.loads reads it: no UTF-8 copy of it is made, and a string without escapes is
// a slice of it.
#include "nvx/nvx.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace nvx {

namespace {

// Deeper texts go to json.loads, so this reader's C stack stays small; each level
// still counts against the interpreter's limit, as json.loads counts it.
constexpr int kMaxDepth = 200;
constexpr const char* kDecoding = " while decoding a JSON document";

// A long run of text is scanned in blocks of this many bytes, with the signal check between them.
constexpr std::ptrdiff_t kScanBlock = std::ptrdiff_t(1) << 16;

// U: the text's unit (Py_UCS1, Py_UCS2 or Py_UCS4), each unit one code point.
template <typename U>
struct Reader {
    PyObject* text;
    const U* base;
    const U* p;
    const U* end;
    SignalCheck signals{};  // a huge text is still interruptible

    // Moves past the run of bytes `in_run` accepts, block by block with the signal
    // check between them: a run may be as long as the whole text.
    template <typename Accepts>
    void skip_run(Accepts in_run) {
        for (;;) {
            const U* stop = end - p > kScanBlock ? p + kScanBlock : end;
            while (p < stop && in_run(*p)) ++p;
            if (p != stop || p == end) return;
            check_signals();
        }
    }

    void skip_space() {
        skip_run([](U c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
    }

    void skip_digits() {
        skip_run([](U c) { return c >= '0' && c <= '9'; });
    }

    bool literal(const char* word, size_t n) {
        if (static_cast<size_t>(end - p) < n) return false;
        for (size_t i = 0; i < n; ++i)
            if (p[i] != static_cast<U>(word[i])) return false;
        p += n;
        return true;
    }

    static constexpr int hex_value(Py_UCS4 c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // The unescaped closing quote at or after q, or nullptr; a long string is searched block by block
    // with the signal check between them.
    const U* closing_quote(const U* q) const {
        const U* open = q;
        for (;;) {
            const U* stop = end - q > kScanBlock ? q + kScanBlock : end;
            const U* quote = std::find(q, stop, static_cast<U>('"'));
            if (quote == stop) {
                if (stop == end) return nullptr;
                q = stop;
                check_signals();
                continue;
            }
            const U* b = quote;
            while (b > open && b[-1] == '\\') --b;  // an odd run of backslashes escapes it
            if ((quote - b) % 2 == 0) return quote;
            q = quote + 1;
            open = q;
        }
    }

    // Four hex digits at q (before the closing quote), or -1: one table look-up a digit.
    static int32_t hex4_at(const U* q) {
        static constexpr struct HexDigits {
            int8_t v[256]{};
            constexpr HexDigits() {
                for (int c = 0; c < 256; ++c) v[c] = static_cast<int8_t>(hex_value(static_cast<Py_UCS4>(c)));
            }
        } kHex;
        auto digit = [](U c) -> int32_t { return c < 256 ? kHex.v[c] : -1; };
        const int32_t a = digit(q[0]), b = digit(q[1]), c = digit(q[2]), d = digit(q[3]);
        if ((a | b | c | d) < 0) return -1;
        return (a << 12) | (b << 8) | (c << 4) | d;
    }

    static bool plain(U c) { return c != '"' && c != '\\' && c >= 0x20; }

    // After the opening quote. A new reference, or nullptr to hand over to json.loads.
    PyObject* string() {
        const U* start = p;
        skip_run(plain);
        if (p < end && *p == '"') {  // no escapes: a slice of the text
            PyObject* s = PyUnicode_Substring(text, start - base, p - base);
            ++p;
            return s;
        }
        // Escapes: the closing quote first. A string of up to a block is read in one pass into code
        // points gathered here (never more than its characters), then narrowed into its str; a longer one
        // is counted in one pass and written into its str in a second, so no copy of it is held in four
        // bytes a character.
        const U* quote = closing_quote(p);
        if (!quote) return nullptr;
        Py_ssize_t count = 0;
        Py_UCS4 widest = 0;
        const bool gathered = quote - start <= kScanBlock;
        if (gathered) {
            if (units.size() < static_cast<size_t>(quote - start)) units.resize(static_cast<size_t>(quote - start));
            Py_UCS4* w = units.data();
            if (!each_code_point(start, quote, [&](Py_UCS4 c) {
                    widest = std::max(widest, c);
                    *w++ = c;
                }))
                return nullptr;
            count = w - units.data();
        } else if (!each_code_point(start, quote, [&](Py_UCS4 c) {
                       ++count;
                       widest = std::max(widest, c);
                   })) {
            return nullptr;
        }
        nb::object s = nb::steal(PyUnicode_New(count, widest));
        if (!s) return nullptr;
        void* data = PyUnicode_DATA(s.ptr());
        switch (PyUnicode_KIND(s.ptr())) {
        case PyUnicode_1BYTE_KIND: fill(static_cast<Py_UCS1*>(data), gathered, count, start, quote); break;
        case PyUnicode_2BYTE_KIND: fill(static_cast<Py_UCS2*>(data), gathered, count, start, quote); break;
        default: fill(static_cast<Py_UCS4*>(data), gathered, count, start, quote); break;
        }
        p = quote + 1;
        return s.release().ptr();
    }

    // The code points of a string with escapes of up to a block, gathered in one pass.
    std::vector<Py_UCS4> units;

    // Writes the string's code points into its str: from those gathered, or read again from the text.
    template <typename C>
    void fill(C* w, bool gathered, Py_ssize_t count, const U* from, const U* stop) const {
        if (gathered) {
            for (Py_ssize_t i = 0; i < count; ++i) w[i] = static_cast<C>(units[static_cast<size_t>(i)]);
        } else {
            each_code_point(from, stop, [&](Py_UCS4 c) { *w++ = static_cast<C>(c); });
        }
    }

    // Gives `put` each code point of the string's characters [b, stop) (stop: its closing quote), escapes
    // read; false where json.loads must decide (a control character, an invalid escape, a lone surrogate
    // escape). A long string has the signal check every block.
    template <typename Put>
    static bool each_code_point(const U* b, const U* const stop, Put&& put) {
        const U* next_check = b + kScanBlock;
        while (b < stop) {
            if (b >= next_check) {
                check_signals();
                next_check = b + kScanBlock;
            }
            Py_UCS4 c = *b++;
            if (c < 0x20) return false;  // json.loads refuses control characters
            if (c == '\\') {
                if (b >= stop) return false;
                switch (*b++) {
                case '"': c = '"'; break;
                case '\\': c = '\\'; break;
                case '/': c = '/'; break;
                case 'b': c = '\b'; break;
                case 'f': c = '\f'; break;
                case 'n': c = '\n'; break;
                case 'r': c = '\r'; break;
                case 't': c = '\t'; break;
                case 'u': {
                    int32_t unit = stop - b >= 4 ? hex4_at(b) : -1;
                    if (unit < 0) return false;
                    b += 4;
                    if (unit >= 0xD800 && unit <= 0xDBFF && stop - b >= 6 && b[0] == '\\' && b[1] == 'u') {
                        const int32_t low = hex4_at(b + 2);
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                            b += 6;
                        }
                    }
                    if (unit >= 0xD800 && unit <= 0xDFFF) return false;  // a lone surrogate: json.loads decides
                    c = static_cast<Py_UCS4>(unit);
                    break;
                }
                default: return false;
                }
            }
            put(c);
        }
        return true;
    }

    PyObject* number() {
        const U* start = p;
        if (p < end && *p == '-') ++p;
        if (p < end && *p == '0') {
            ++p;
        } else if (p < end && *p >= '1' && *p <= '9') {
            skip_digits();
        } else {
            return nullptr;
        }
        bool is_float = false;
        if (p + 1 < end && *p == '.' && p[1] >= '0' && p[1] <= '9') {
            is_float = true;
            p += 2;
            skip_digits();
        }
        if (p < end && (*p == 'e' || *p == 'E')) {
            const U* q = p + 1;
            if (q < end && (*q == '+' || *q == '-')) ++q;
            if (q < end && *q >= '0' && *q <= '9') {
                is_float = true;
                p = q;
                skip_digits();
            }
        }
        std::string digits(static_cast<size_t>(p - start), '0');  // ASCII units: digits, signs, '.', 'e'
        std::transform(start, p, digits.begin(), [](U c) { return static_cast<char>(c); });
        if (is_float) {
            double d = PyOS_string_to_double(digits.c_str(), nullptr, nullptr);
            if (d == -1.0 && PyErr_Occurred()) return nullptr;
            return PyFloat_FromDouble(d);
        }
        return PyLong_FromString(digits.c_str(), nullptr, 10);
    }

    PyObject* value(int depth) {
        if (depth > kMaxDepth) return nullptr;
        signals.tick();
        skip_space();
        if (p >= end) return nullptr;
        switch (*p) {
        case '"': ++p; return string();
        case '{': {
            RecursionGuard guard(kDecoding);
            return object(depth);
        }
        case '[': {
            RecursionGuard guard(kDecoding);
            return array(depth);
        }
        case 't': return literal("true", 4) ? Py_NewRef(Py_True) : nullptr;
        case 'f': return literal("false", 5) ? Py_NewRef(Py_False) : nullptr;
        case 'n': return literal("null", 4) ? Py_NewRef(Py_None) : nullptr;
        case 'N': return literal("NaN", 3) ? PyFloat_FromDouble(Py_NAN) : nullptr;
        case 'I': return literal("Infinity", 8) ? PyFloat_FromDouble(Py_HUGE_VAL) : nullptr;
        case '-':
            if (literal("-Infinity", 9)) return PyFloat_FromDouble(-Py_HUGE_VAL);
            return number();
        default: return number();
        }
    }

    PyObject* array(int depth) {
        ++p;
        nb::object list = nb::steal(PyList_New(0));
        if (!list) return nullptr;
        skip_space();
        if (p < end && *p == ']') {
            ++p;
            return list.release().ptr();
        }
        for (;;) {
            PyObject* item = value(depth + 1);
            if (!item) return nullptr;
            int r = PyList_Append(list.ptr(), item);
            Py_DECREF(item);
            if (r != 0) return nullptr;
            skip_space();
            if (p < end && *p == ',') {
                ++p;
                continue;
            }
            if (p < end && *p == ']') {
                ++p;
                return list.release().ptr();
            }
            return nullptr;
        }
    }

    PyObject* object(int depth) {
        ++p;
        nb::object dict = nb::steal(PyDict_New());
        if (!dict) return nullptr;
        skip_space();
        if (p < end && *p == '}') {
            ++p;
            return dict.release().ptr();
        }
        for (;;) {
            skip_space();
            if (p >= end || *p != '"') return nullptr;
            ++p;
            nb::object key = nb::steal(string());
            if (!key) return nullptr;
            skip_space();
            if (p >= end || *p != ':') return nullptr;
            ++p;
            nb::object item = nb::steal(value(depth + 1));
            if (!item) return nullptr;
            if (PyDict_SetItem(dict.ptr(), key.ptr(), item.ptr()) != 0) return nullptr;
            skip_space();
            if (p < end && *p == ',') {
                ++p;
                continue;
            }
            if (p < end && *p == '}') {
                ++p;
                return dict.release().ptr();
            }
            return nullptr;
        }
    }
};

template <typename U>
PyObject* read_units(PyObject* text) {
    const U* data = static_cast<const U*>(PyUnicode_DATA(text));
    Reader<U> r{text, data, data, data + PyUnicode_GET_LENGTH(text), {}, {}};
    PyObject* result = nullptr;
    try {
        result = r.value(0);
    } catch (nb::python_error& e) {
        // The recursion limit: json.loads meets it too, or has room. Anything else
        // (a signal handler's error, KeyboardInterrupt) is the caller's.
        if (!e.matches(PyExc_RecursionError)) throw;
        return nullptr;
    }
    if (!result) {
        PyErr_Clear();
        return nullptr;
    }
    nb::object value = nb::steal(result);  // held while the trailing space is skipped (Ctrl-C may come)
    r.skip_space();
    return r.p == r.end ? value.release().ptr() : nullptr;
}

// The value of the whole text, or nullptr (with no error set) when json.loads must decide.
PyObject* read_whole(nb::handle text) {
    // A str subclass goes to json.loads, which calls its methods (startswith, __len__).
    if (!PyUnicode_CheckExact(text.ptr())) return nullptr;
    switch (PyUnicode_KIND(text.ptr())) {
    case PyUnicode_1BYTE_KIND: return read_units<Py_UCS1>(text.ptr());
    case PyUnicode_2BYTE_KIND: return read_units<Py_UCS2>(text.ptr());
    default: return read_units<Py_UCS4>(text.ptr());
    }
}

}  // namespace

nb::object json_loads(nb::handle s) {
    if (PyObject* fast = read_whole(s)) return nb::steal(fast);
    // Looked up once: json is imported with the interpreter's standard set.
    static nb::handle loads = import_attr("json", "loads").release();
    return loads(s);
}

nb::object json_loads(std::string_view s) { return json_loads(text(s)); }

}  // namespace nvx
