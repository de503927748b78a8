// JSON text byte for byte as Python's json.dumps(value) writes it by default
// (reading is in json_read.cpp).
#include "nvx/nvx.hpp"

#include <new>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

namespace nvx {

static const char hex_digits[] = "0123456789abcdef";

// A long text is written in blocks of this many characters, with the signal check between them.
constexpr Py_ssize_t kStringBlock = Py_ssize_t(1) << 16;

// Bytes each character below 0x80 takes in json's output: 1 for a printable ASCII character written as
// it is, 2 for the short escapes, 6 for \u00XX. DEL (0x7f) is escaped too, as json escapes it.
static constexpr struct EscapeWidths {
    unsigned char w[128]{};
    constexpr EscapeWidths() {
        for (int c = 0; c < 128; ++c) w[c] = c < 0x20 || c == 0x7f ? 6 : 1;
        for (int c : {'"', '\\', '\n', '\r', '\t', '\b', '\f'}) w[c] = 2;
    }
} kEscape;

// The bytes json writes for n characters, counted without a branch per character (the compiler
// runs it on vectors): one each, five more for a \uXXXX escape, one more for \" and \\, four fewer
// for the short escapes of control characters, six more for a pair of surrogate escapes.
template <typename C>
static size_t escaped_size(const C* p, Py_ssize_t n) {
    if constexpr (sizeof(C) <= 2) {
        // Below 0x10000 at most 5 more a character: 8192 characters are counted in 16-bit lanes, twice
        // as many a vector as in 32-bit ones.
        size_t total = static_cast<size_t>(n);
        for (Py_ssize_t from = 0; from < n; from += 8192) {
            const Py_ssize_t to = std::min(n, from + 8192);
            uint16_t extra = 0;
            for (Py_ssize_t i = from; i < to; ++i) {
                const uint16_t c = p[i];
                uint16_t e = uint16_t(c - 0x20u) > 0x5eu ? 5u : 0u;
                e += (c == '"') | (c == '\\');
                e -= uint16_t((uint16_t(c - 8u) < 6u) & (c != 11u)) << 2;
                extra += e;
            }
            total += extra;
        }
        return total;
    }
    uint32_t extra = 0;  // at most 11 a character: a block fits
    for (Py_ssize_t i = 0; i < n; ++i) {
        const uint32_t c = p[i];
        uint32_t e = c - 0x20u > 0x5eu ? 5u : 0u;  // below 0x20 or from 0x7f on
        e += (c == '"') | (c == '\\');
        e -= ((c - 8u < 6u) & (c != 11u)) << 2;  // \b \t \n \f \r
        if constexpr (sizeof(C) == 4) e += c > 0xFFFFu ? 6u : 0u;
        extra += e;
    }
    return static_cast<size_t>(n) + extra;
}

static inline char* put_u_escape(char* w, uint32_t unit) {
    w[0] = '\\';
    w[1] = 'u';
    w[2] = hex_digits[(unit >> 12) & 0xF];
    w[3] = hex_digits[(unit >> 8) & 0xF];
    w[4] = hex_digits[(unit >> 4) & 0xF];
    w[5] = hex_digits[unit & 0xF];
    return w + 6;
}

// \uXXXX as one 8-byte word (the last two bytes are spare): hex digits from the nibbles without a
// table, so a text of many non-ASCII characters costs one store each.
static inline uint64_t u_escape_word(uint32_t u) {
    uint32_t x = ((u >> 12) & 0xF) | (((u >> 8) & 0xF) << 8) | (((u >> 4) & 0xF) << 16) | ((u & 0xF) << 24);
    const uint32_t letters = ((x + 0x06060606u) >> 4) & 0x01010101u;  // 1 in each byte above 9
    x += 0x30303030u + letters * ('a' - '0' - 10);
    static_assert(std::endian::native == std::endian::little, "the word is laid out for little-endian stores");
    return 0x755cu | (uint64_t(x) << 16);  // a backslash, 'u', then the digits, in memory order
}

// Writes one character that needs more than itself.
static inline char* put_escaped(char* w, uint32_t c) {
    if (c >= 0x80) {
        if (c < 0x10000) return put_u_escape(w, c);
        const uint32_t v = c - 0x10000;
        return put_u_escape(put_u_escape(w, 0xD800 | (v >> 10)), 0xDC00 | (v & 0x3FF));
    }
    char e = 0;
    switch (c) {
    case '"': e = '"'; break;
    case '\\': e = '\\'; break;
    case '\n': e = 'n'; break;
    case '\r': e = 'r'; break;
    case '\t': e = 't'; break;
    case '\b': e = 'b'; break;
    case '\f': e = 'f'; break;
    default: break;
    }
    if (e) {
        w[0] = '\\';
        w[1] = e;
        return w + 2;
    }
    return put_u_escape(w, c);
}

// Each block's output size is counted first, so the text grows once for it (once in all for a text
// of up to a block); runs of characters written as they are are copied in one go.
template <typename C>
static void append_escaped(std::string& out, const C* p, Py_ssize_t n) {
    out += '"';
    // A text longer than a block gets room for its longest output at once (6 bytes a character, 12 for
    // one beyond the BMP; pages that stay unwritten cost nothing): growing block by block would copy all
    // that was written so far at each doubling, hundreds of megabytes between two signal checks. Where
    // that much cannot be had, the blocks grow the text as they go.
    if (n > kStringBlock) {
        const size_t most = out.size() + static_cast<size_t>(n) * (sizeof(C) == 4 ? 12 : 6) + 3;
        if (out.capacity() < most) {
            try {
                out.reserve(most);
            } catch (const std::bad_alloc&) {}
        }
    }
    for (Py_ssize_t from = 0; from < n; from += kStringBlock) {
        if (from) check_signals();
        const Py_ssize_t to = std::min(n, from + kStringBlock);
        const size_t at = out.size(), size = escaped_size(p + from, to - from);
        out.resize(at + size + 2);  // room for the spare bytes of a last 8-byte escape
        char* w = out.data() + at;
        if constexpr (sizeof(C) == 1) {
            Py_ssize_t i = from;
            while (i < to) {
                Py_ssize_t run = i;
                while (run < to && p[run] < 0x80 && kEscape.w[p[run]] == 1) ++run;
                std::memcpy(w, p + i, static_cast<size_t>(run - i));
                w += run - i;
                if (run == to) break;
                w = put_escaped(w, p[run]);
                i = run + 1;
            }
        } else {
            for (Py_ssize_t i = from; i < to; ++i) {
                const uint32_t c = p[i];
                if (c < 0x80 && kEscape.w[c] == 1) {
                    *w++ = static_cast<char>(c);
                } else if (c - 0x80u < 0xFF80u) {
                    const uint64_t word = u_escape_word(c);
                    std::memcpy(w, &word, sizeof word);
                    w += 6;
                } else {
                    w = put_escaped(w, c);
                }
            }
        }
        out.resize(at + size);
    }
    out += '"';
}

void json_append_string(std::string& out, nb::handle s) {
    PyObject* o = s.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    const void* data = PyUnicode_DATA(o);
    switch (PyUnicode_KIND(o)) {
    case PyUnicode_1BYTE_KIND: append_escaped(out, static_cast<const Py_UCS1*>(data), n); break;
    case PyUnicode_2BYTE_KIND: append_escaped(out, static_cast<const Py_UCS2*>(data), n); break;
    default: append_escaped(out, static_cast<const Py_UCS4*>(data), n); break;
    }
}

namespace {

constexpr const char* kEncoding = " while encoding a JSON object";

// repr() of ints and floats is ASCII.
void append_ascii(std::string& out, PyObject* text) {
    out.append(reinterpret_cast<const char*>(PyUnicode_DATA(text)), static_cast<size_t>(PyUnicode_GET_LENGTH(text)));
}

// int.__repr__, also for subclasses (IntEnum members): what json writes.
void append_int(std::string& out, PyObject* o) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (!overflow) {
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        char buf[24];
        out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
        return;
    }
    // Big integers; beyond sys.get_int_max_str_digits() this raises json's ValueError.
    nb::object r = nb::steal(PyLong_Type.tp_repr(o));
    if (!r) throw nb::python_error();
    append_ascii(out, r.ptr());
}

// float.__repr__ (also for subclasses), and json's names for the non-finite values.
void append_float(std::string& out, PyObject* o) {
    double d = PyFloat_AS_DOUBLE(o);
    if (!std::isfinite(d)) {
        out += d > 0 ? "Infinity" : d < 0 ? "-Infinity" : "NaN";
        return;
    }
    // float_repr's own conversion, without building the str.
    std::unique_ptr<char, void (*)(void*)> text(PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr),
                                                PyMem_Free);
    if (!text) throw nb::python_error();
    out += text.get();
}

struct Writer {
    std::string& out;
    CycleSet markers;       // the lists, tuples and dicts being written (json's "markers")
    SignalCheck signals{};  // a huge value is still interruptible

    void value(PyObject* o) {
        signals.tick();
        if (o == Py_None) {
            out += "null";
            return;
        }
        if (o == Py_True) {
            out += "true";
            return;
        }
        if (o == Py_False) {
            out += "false";
            return;
        }
        if (PyUnicode_Check(o)) {
            json_append_string(out, o);
            return;
        }
        if (PyLong_Check(o)) {
            append_int(out, o);
            return;
        }
        if (PyFloat_Check(o)) {
            append_float(out, o);
            return;
        }
        if (PyList_Check(o) || PyTuple_Check(o)) {
            RecursionGuard depth(kEncoding);
            sequence(o);
            return;
        }
        if (PyDict_Check(o)) {
            RecursionGuard depth(kEncoding);
            mapping(o);
            return;
        }
        // Nothing else has a JSON form: Python's writer raises its own TypeError.
        out += utf8(import_attr("json", "dumps")(nb::handle(o)));
    }

    void sequence(PyObject* o) {
        // The list or tuple itself; a subclass through its iteration, as list(o) gives it.
        nb::object items = nb::steal(PySequence_Fast(o, "_iterencode_list needs a sequence"));
        if (!items) throw nb::python_error();
        if (PySequence_Fast_GET_SIZE(items.ptr()) == 0) {
            out += "[]";
            return;
        }
        CycleSet::Visit visit(markers, o, "Circular reference detected");
        out += '[';
        // The size is read anew and each item held: a subclass's Python code may change the list.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i) {
            if (i) out += ", ";
            nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(items.ptr(), i));
            value(item.ptr());
        }
        out += ']';
    }

    void mapping(PyObject* o) {
        if (PyDict_GET_SIZE(o) == 0) {
            out += "{}";
            return;
        }
        CycleSet::Visit visit(markers, o, "Circular reference detected");
        out += '{';
        bool first = true;
        if (PyDict_CheckExact(o)) {
            PyObject *key, *item;
            Py_ssize_t pos = 0;
            while (PyDict_Next(o, &pos, &key, &item)) {
                nb::object k = nb::borrow(key), v = nb::borrow(item);
                member(k.ptr(), v.ptr(), first);
            }
        } else {
            // A subclass is written from its items(), as json does (OrderedDict's order, overrides).
            nb::object items = nb::steal(PyMapping_Items(o));
            if (!items) throw nb::python_error();
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
                nb::object pair = nb::borrow(PyList_GET_ITEM(items.ptr(), i));
                if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2)
                    raise(PyExc_ValueError, "items must return 2-tuples");
                member(PyTuple_GET_ITEM(pair.ptr(), 0), PyTuple_GET_ITEM(pair.ptr(), 1), first);
            }
        }
        out += '}';
    }

    void member(PyObject* key, PyObject* item, bool& first) {
        if (!first) out += ", ";
        first = false;
        // Keys become texts by json's rules.
        if (PyUnicode_Check(key)) {
            json_append_string(out, key);
        } else if (key == Py_True || key == Py_False || key == Py_None) {
            out += key == Py_True ? "\"true\"" : key == Py_False ? "\"false\"" : "\"null\"";
        } else if (PyFloat_Check(key) || PyLong_Check(key)) {
            out += '"';
            if (PyFloat_Check(key)) append_float(out, key);
            else append_int(out, key);
            out += '"';
        } else {
            PyErr_Format(PyExc_TypeError, "keys must be str, int, float, bool or None, not %.100s",
                         Py_TYPE(key)->tp_name);
            throw nb::python_error();
        }
        out += ": ";
        value(item);
    }
};

}  // namespace

void json_append(std::string& out, nb::handle v) {
    Writer w{out, {}, {}};
    w.value(v.ptr());
}

std::string json_dumps(nb::handle value) {
    std::string out;
    json_append(out, value);
    return out;
}

}  // namespace nvx
