// Framing of worker websocket messages (see framing.hpp).
#include "foundation/webs_format/framing.hpp"

#include <cstring>

namespace nvx::framing {

void append_footer(std::string& out, nb::handle footer) {
    out.append(separator);
    const size_t json_start = out.size();
    json_append(out, footer);
    // The JSON text is ASCII, so byte positions are character positions.
    for (size_t at = out.find(separator, json_start); at != std::string::npos; at = out.find(separator, at + 6)) {
        out.replace(at, 1, "\\u003c");
    }
    out.append(separator);
}

nb::str footer(nb::handle footer_dict) {
    std::string out;
    append_footer(out, footer_dict);
    return text(out);
}

template <typename Unit>
static bool separator_at(const Unit* p) {
    for (Py_ssize_t i = 0; i < separator_size; ++i)
        if (p[i] != static_cast<Unit>(static_cast<unsigned char>(separator[i]))) return false;
    return true;
}

template <typename Unit>
static std::optional<Py_ssize_t> find_in(const Unit* p, Py_ssize_t n, Py_ssize_t window) {
    if (n < separator_size || !separator_at(p + n - separator_size)) return std::nullopt;
    // Candidate k holds a JSON text of k units; the first candidate of a message
    // shorter than two separators lies before its start.
    SignalCheck signals;  // the window and the message may both be huge
    for (Py_ssize_t k = 0; k < window; ++k) {
        signals.tick();
        const Py_ssize_t start = n - 2 * separator_size - k;
        if (start < 0) break;
        if (separator_at(p + start)) return start;
    }
    raise(PyExc_SystemError, not_found_message);
}

std::optional<Py_ssize_t> find_opening(const void* data, int unit_size, Py_ssize_t n, Py_ssize_t window) {
    switch (unit_size) {
    case 1: return find_in(static_cast<const uint8_t*>(data), n, window);
    case 2: return find_in(static_cast<const uint16_t*>(data), n, window);
    default: return find_in(static_cast<const uint32_t*>(data), n, window);
    }
}

static nb::tuple found(nb::object footer, Py_ssize_t start) { return nb::make_tuple(footer, nb::int_(start)); }

nb::tuple locate(nb::handle message, Py_ssize_t window) {
    PyObject* o = message.ptr();
    if (PyUnicode_Check(o)) {
        const Py_ssize_t n = PyUnicode_GET_LENGTH(o);
        auto start = find_opening(PyUnicode_DATA(o), PyUnicode_KIND(o), n, window);
        if (!start) return nb::make_tuple(nb::none(), nb::none());
        nb::object json_text = checked(PyUnicode_Substring(o, *start + separator_size, n - separator_size));
        return found(json_loads(nb::handle(json_text)), *start);
    }
    const char* data;
    Py_ssize_t n;
    if (PyBytes_Check(o)) {
        data = PyBytes_AS_STRING(o);
        n = PyBytes_GET_SIZE(o);
    } else if (PyByteArray_Check(o)) {
        data = PyByteArray_AS_STRING(o);
        n = PyByteArray_GET_SIZE(o);
    } else {
        raise(PyExc_TypeError, "a message is a str, bytes or bytearray, not " + class_name(message));
    }
    auto start = find_opening(data, 1, n, window);
    if (!start) return nb::make_tuple(nb::none(), nb::none());
    // The footer of a byte message is UTF-8; a decoding failure is a ValueError.
    nb::object json_text =
        checked(PyUnicode_DecodeUTF8(data + *start + separator_size, n - 2 * separator_size - *start, "strict"));
    return found(json_loads(nb::handle(json_text)), *start);
}

}  // namespace nvx::framing
