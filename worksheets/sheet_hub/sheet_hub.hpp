// sheet_hub's internal header: the helpers the operations share.
#pragma once

#include "nvx/nvx.hpp"

#include <type_traits>

namespace nvx::sheet_hub {

// ---------------------------------------------------------------------------
// Shared helpers (activity.cpp)
// ---------------------------------------------------------------------------
// self.ws, checked: an assertion failure without a message when it is None.
nb::object worksheet(nb::handle self);

// True when the text s (a str) holds a lone surrogate, which has no UTF-8 form.
inline bool has_lone_surrogate(PyObject* s) {
    const int kind = PyUnicode_KIND(s);
    if (kind == PyUnicode_1BYTE_KIND) return false;
    const void* data = PyUnicode_DATA(s);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(s); i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) return true;
    }
    return false;
}

// The failure of a guarded body: rethrows interrupts and exit requests;
// otherwise, with e as the exception being handled, logs `text` on the class
// logger at `level` with the traceback (exc_info=True) and returns
// OPResult(msg=text, exc_info=True).
nb::object guarded_failure(nb::handle self, nb::handle text, nb::python_error& e, Level level = Level::error);

// "Catch every failure, log it, return OPResult(msg=text, exc_info=True)":
//     return guarded(self, "Error while loading file", [&] { ...; return nvx::success(); });
template <class F>
nb::object guarded(nb::handle self, const char* text, F&& body, Level level = Level::error) {
    try {
        return body();
    } catch (nb::python_error& e) {
        return guarded_failure(self, nb::str(text), e, level);
    } catch (...) {
        // A C++ failure (a conversion, memory) is one too: as the Python error it stands for.
        set_error_from_cpp(PyExc_RuntimeError);
        nb::python_error e;
        return guarded_failure(self, nb::str(text), e, level);
    }
}

// The busy bracket around a change of the worksheet: ws.busy is set while
// body runs; afterwards the value read before is written back only when it
// was unset (False or None), so an outer bracket's flag survives; a failure
// of body passes on after that.
template <class F>
auto with_busy(nb::handle ws, F&& body) -> decltype(body()) {
    nb::object kept = ws.attr("busy");
    ws.attr("busy") = nb::bool_(true);
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            if (!truthy(kept)) ws.attr("busy") = kept;
        } else {
            auto result = body();
            if (!truthy(kept)) ws.attr("busy") = kept;
            return result;
        }
    } catch (nb::python_error&) {
        if (!truthy(kept)) {
            // The body's failure is what the caller sees, whatever restoring does.
            or_else_with([&] { ws.attr("busy") = kept; }, [](nb::python_error&) {});
        }
        throw;
    }
}

}  // namespace nvx::sheet_hub
