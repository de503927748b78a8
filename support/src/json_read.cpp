// Reading JSON text into Python objects in C++, giving exactly what
// json.loads(text) gives. Only well-formed text in the common forms is read
// here; anything else (a syntax error, a lone surrogate escape, a huge integer,
// deep nesting, bytes) goes to json.loads itself, which then returns the value
// or raises its own JSONDecodeError with its own position.
#include "nvx/nvx.hpp"

#include <string>

namespace nvx {

namespace {

// Deeper texts go to json.loads, so this reader's C stack stays small; each level
// still counts against the interpreter's limit, as json.loads counts it.
constexpr int kMaxDepth = 200;
constexpr const char* kDecoding = " while decoding a JSON document";

// A long run of text is scanned in blocks of this many bytes, with the signal check between them.
constexpr std::ptrdiff_t kScanBlock = std::ptrdiff_t(1) << 16;

struct Reader {
    const char* p;
    const char* end;
    std::string scratch;  // the UTF-8 text of a string with escapes
    SignalCheck signals{};  // a huge text is still interruptible

    // Moves past the run of bytes `in_run` accepts, block by block with the signal
    // check between them: a run may be as long as the whole text.
    template <typename Accepts>
    void skip_run(Accepts in_run) {
        for (;;) {
            const char* stop = end - p > kScanBlock ? p + kScanBlock : end;
            while (p < stop && in_run(*p)) ++p;
            if (p != stop || p == end) return;
            check_signals();
        }
    }

    void skip_space() {
        skip_run([](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
    }

    void skip_digits() {
        skip_run([](char c) { return c >= '0' && c <= '9'; });
    }

    bool literal(const char* word, size_t n) {
        if (static_cast<size_t>(end - p) < n || std::memcmp(p, word, n) != 0) return false;
        p += n;
        return true;
    }

    static int hex_value(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool hex4(uint32_t& out) {
        if (end - p < 4) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            int v = hex_value(p[i]);
            if (v < 0) return false;
            out = (out << 4) | static_cast<uint32_t>(v);
        }
        p += 4;
        return true;
    }

    void put_utf8(uint32_t c) {
        if (c < 0x80) {
            scratch += static_cast<char>(c);
        } else if (c < 0x800) {
            scratch += static_cast<char>(0xC0 | (c >> 6));
            scratch += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            scratch += static_cast<char>(0xE0 | (c >> 12));
            scratch += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            scratch += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            scratch += static_cast<char>(0xF0 | (c >> 18));
            scratch += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            scratch += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            scratch += static_cast<char>(0x80 | (c & 0x3F));
        }
    }

    // After the opening quote. A new reference, or nullptr to hand over to json.loads.
    PyObject* string() {
        const char* start = p;
        skip_run([](char c) { return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20; });
        if (p < end && *p == '"') {  // no escapes: one decode of the run
            PyObject* s = PyUnicode_DecodeUTF8(start, p - start, "strict");
            ++p;
            return s;
        }
        scratch.assign(start, static_cast<size_t>(p - start));
        while (p < end) {
            signals.tick();
            char c = *p++;
            if (c == '"') return PyUnicode_DecodeUTF8(scratch.data(), static_cast<Py_ssize_t>(scratch.size()), "strict");
            if (static_cast<unsigned char>(c) < 0x20) return nullptr;  // json.loads refuses control characters
            if (c != '\\') {
                scratch += c;
                continue;
            }
            if (p >= end) return nullptr;
            switch (*p++) {
                case '"': scratch += '"'; break;
                case '\\': scratch += '\\'; break;
                case '/': scratch += '/'; break;
                case 'b': scratch += '\b'; break;
                case 'f': scratch += '\f'; break;
                case 'n': scratch += '\n'; break;
                case 'r': scratch += '\r'; break;
                case 't': scratch += '\t'; break;
                case 'u': {
                    uint32_t unit;
                    if (!hex4(unit)) return nullptr;
                    if (unit >= 0xD800 && unit <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
                        const char* back = p;
                        p += 2;
                        uint32_t low;
                        if (hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
                            put_utf8(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                            break;
                        }
                        p = back;
                    }
                    if (unit >= 0xD800 && unit <= 0xDFFF) return nullptr;  // a lone surrogate has no UTF-8 form
                    put_utf8(unit);
                    break;
                }
                default: return nullptr;
            }
        }
        return nullptr;
    }

    PyObject* number() {
        const char* start = p;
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
            const char* q = p + 1;
            if (q < end && (*q == '+' || *q == '-')) ++q;
            if (q < end && *q >= '0' && *q <= '9') {
                is_float = true;
                p = q;
                skip_digits();
            }
        }
        std::string digits(start, static_cast<size_t>(p - start));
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

// The value of the whole text, or nullptr (with no error set) when json.loads must decide.
PyObject* read_whole(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) return nullptr;
    Py_ssize_t n = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!data) {
        PyErr_Clear();
        return nullptr;
    }
    Reader r{data, data + n, {}, {}};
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

}  // namespace

nb::object json_loads(nb::handle s) {
    if (PyObject* fast = read_whole(s)) return nb::steal(fast);
    // Looked up once: json is imported with the interpreter's standard set.
    static nb::handle loads = import_attr("json", "loads").release();
    return loads(s);
}

nb::object json_loads(std::string_view s) { return json_loads(text(s)); }

}  // namespace nvx
