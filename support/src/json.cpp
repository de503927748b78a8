// JSON text byte for byte as Python's json.dumps(value) writes it by default
// (reading is in json_read.cpp).
#include "nvx/nvx.hpp"

#include <cmath>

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
    if (c < 0x20) {
        append_u_escape(out, c);
    } else if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x10000) {
        append_u_escape(out, c);
    } else {
        uint32_t v = c - 0x10000;
        append_u_escape(out, 0xD800 | (v >> 10));
        append_u_escape(out, 0xDC00 | (v & 0x3FF));
    }
}

void json_append_string(std::string& out, nb::handle s) {
    PyObject* o = s.ptr();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
    out += '"';
    if (PyUnicode_IS_ASCII(o)) {
        // Copy runs that need no escape in one go.
        const char* p = reinterpret_cast<const char*>(PyUnicode_DATA(o));
        Py_ssize_t run = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            unsigned char c = static_cast<unsigned char>(p[i]);
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            out.append(p + run, static_cast<size_t>(i - run));
            append_code_point(out, c);
            run = i + 1;
        }
        out.append(p + run, static_cast<size_t>(n - run));
    } else {
        const int kind = PyUnicode_KIND(o);
        const void* data = PyUnicode_DATA(o);
        for (Py_ssize_t i = 0; i < n; ++i) append_code_point(out, PyUnicode_READ(kind, data, i));
    }
    out += '"';
}

static void append_repr(std::string& out, nb::handle v) {
    nb::object r = nb::steal(PyObject_Repr(v.ptr()));
    if (!r) throw nb::python_error();
    out += utf8(r);
}

static bool dict_has_text_keys(PyObject* d) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(d, &pos, &key, &value))
        if (!PyUnicode_Check(key)) return false;
    return true;
}

void json_append(std::string& out, nb::handle v) {
    PyObject* o = v.ptr();
    if (o == Py_None) { out += "null"; return; }
    if (o == Py_True) { out += "true"; return; }
    if (o == Py_False) { out += "false"; return; }
    if (PyUnicode_Check(o)) { json_append_string(out, v); return; }
    if (PyLong_Check(o)) {
        nb::object r = nb::steal(PyLong_Type.tp_repr(o));
        if (!r) throw nb::python_error();
        out += utf8(r);
        return;
    }
    if (PyFloat_Check(o)) {
        double d = PyFloat_AS_DOUBLE(o);
        if (d != d) out += "NaN";
        else if (d == HUGE_VAL) out += "Infinity";
        else if (d == -HUGE_VAL) out += "-Infinity";
        else {
            nb::object r = nb::steal(PyFloat_Type.tp_repr(o));
            if (!r) throw nb::python_error();
            out += utf8(r);
        }
        return;
    }
    if (PyDict_Check(o) && dict_has_text_keys(o)) {
        out += '{';
        bool first = true;
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(o, &pos, &key, &value)) {
            if (!first) out += ", ";
            first = false;
            json_append_string(out, key);
            out += ": ";
            json_append(out, value);
        }
        out += '}';
        return;
    }
    if (PyList_Check(o) || PyTuple_Check(o)) {
        out += '[';
        Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i) out += ", ";
            json_append(out, PySequence_Fast_GET_ITEM(o, i));
        }
        out += ']';
        return;
    }
    // Anything rarer (non-text keys, subclasses with their own JSON form): Python's writer.
    out += utf8(import_attr("json", "dumps")(v));
}

std::string json_dumps(nb::handle value) {
    std::string out;
    json_append(out, value);
    return out;
}

}  // namespace nvx
