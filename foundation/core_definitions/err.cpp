// Err: the exception being handled (or a given one) as text, and console prints.
#include "foundation/core_definitions/core_spec.hpp"

namespace nvx::core_spec {

static const char* const kNoDetails = "Could not receive error details. ";

// The traceback text of `exc` (of the exception being handled when exc is None),
// or the fallback text when formatting itself fails.
static std::string traceback_text(nb::handle exc) {
    try {
        return exc.is_none() ? format_handled() : format_exception(exc);
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        return kNoDetails + utf8(e.value());
    }
}

static std::string get_ex_details(nb::handle ex) {
    try {
        std::string out;
        if (!ex.is_none()) out = class_name(ex) + ": " + utf8(ex);
        // The traceback belongs to the exception given, not to whatever is being handled now.
        out += "\n" + (ex.is_none() ? format_handled() : format_exception(ex));
        return out;
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        return kNoDetails + utf8(e.value());
    }
}

static void print_err(nb::handle m, nb::handle e) {
    try {
        if (e.is_none())
            print(Stream::err, {nb::str("Error: "), m});
        else
            print_line(Stream::err, "Error: " + utf8(m) + "\n" + traceback_text(e));
    } catch (nb::python_error& err) {
        rethrow_unless_ordinary(err);
        print(Stream::out, {m, e});
    }
}

void define_err(nb::module_& m) {
    ClassBuilder c(m, "Err");
    c.staticmethod("get_err_traceback", [] { return traceback_text(nb::none()); })
        .staticmethod("get_ex_details", &get_ex_details, "ex"_a.none())
        .staticmethod("print_err", &print_err, "m"_a.none(), "e"_a.none() = nb::none())
        .staticmethod("print_warning", [](nb::handle msg) { print(Stream::err, {msg}); }, "m"_a.none());
}

}  // namespace nvx::core_spec
