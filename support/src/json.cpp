// JSON text byte for byte as Python's json.dumps(value) writes it by default
// (reading is in json_read.cpp).
#include "nvx/nvx.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>

namespace nvx {

static const char hex_digits[] = "0123456789abcdef";

static void append_u_escape(std::string& out, uint32_t unit) {
    out += "\\u";
    out += hex_digits[(unit >> 12) & 0xF];
    out += hex_digits[(unit >> 8) & 0xF];
    out += hex_digits[(unit >> 4) & 0xF];
    out += hex_digits[unit & 0xF];
}

static inline void append_code_point(std::string& out, uint32_t c) {
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        default: break;
    }
    // json writes only the printable ASCII characters as they are: DEL (0x7f) is escaped too.
    if (c < 0x20) {
        append_u_escape(out, c);
    } else if (c < 0x7f) {
        out += static_cast<char>(c);
    } else if (c < 0x10000) {
        append_u_escape(out, c);
    } else {
        uint32_t v = c - 0x10000;
        append_u_escape(out, 0xD800 | (v >> 10));
        append_u_escape(out, 0xDC00 | (v & 0x3FF));
    }
}

// A long text is written in blocks of this many characters, with the signal check between them.
constexpr Py_ssize_t kStringBlock = Py_ssize_t(1) << 16;

void json_append_string(std::string& out, nb::handle s) {
    PyObject* o = s.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    out += '"';
    if (PyUnicode_IS_ASCII(o)) {
        // Copy runs that need no escape in one go.
        const char* p = reinterpret_cast<const char*>(PyUnicode_DATA(o));
        Py_ssize_t run = 0;
        for (Py_ssize_t from = 0; from < n; from += kStringBlock) {
            if (from) check_signals();
            const Py_ssize_t to = std::min(n, from + kStringBlock);
            for (Py_ssize_t i = from; i < to; ++i) {
                unsigned char c = static_cast<unsigned char>(p[i]);
                if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') continue;
                out.append(p + run, static_cast<size_t>(i - run));
                append_code_point(out, c);
                run = i + 1;
            }
        }
        out.append(p + run, static_cast<size_t>(n - run));
    } else {
        const int kind = PyUnicode_KIND(o);
        const void* data = PyUnicode_DATA(o);
        for (Py_ssize_t from = 0; from < n; from += kStringBlock) {
            if (from) check_signals();
            const Py_ssize_t to = std::min(n, from + kStringBlock);
            for (Py_ssize_t i = from; i < to; ++i) append_code_point(out, PyUnicode_READ(kind, data, i));
        }
    }
    out += '"';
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
    CycleSet markers;  // the lists, tuples and dicts being written (json's "markers")
    SignalCheck signals{};  // a huge value is still interruptible

    void value(PyObject* o) {
        signals.tick();
        if (o == Py_None) { out += "null"; return; }
        if (o == Py_True) { out += "true"; return; }
        if (o == Py_False) { out += "false"; return; }
        if (PyUnicode_Check(o)) { json_append_string(out, o); return; }
        if (PyLong_Check(o)) { append_int(out, o); return; }
        if (PyFloat_Check(o)) { append_float(out, o); return; }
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
