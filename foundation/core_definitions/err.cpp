// Err: the exception being handled (or a given one) as text, and console prints.
#include "foundation/core_definitions/core_spec.hpp"

namespace nvx::core_spec {

static const char* const kNoDetails = "Could not receive error details. ";

// The traceback text of `exc` when it is an exception, else of the exception
// being handled (traceback.format_exc()).
static nb::str traceback_of(nb::handle exc) {
    // Python texts: messages and file names in a traceback may hold lone surrogates.
    return PyExceptionInstance_Check(exc.ptr()) ? format_exception(exc) : format_handled();
}

static nb::str no_details(nb::python_error& e) { return (Text() << kNoDetails << e.value()).done(); }

// The traceback text of `exc` (of the exception being handled when exc is None),
// or the fallback text when formatting itself fails.
static nb::str traceback_text(nb::handle exc) {
    return or_else_with([&] { return traceback_of(exc); }, no_details);
}

// Any value but None counts as given (an empty text too): its class name and
// text, then the traceback. An exception's own traceback is shown; for any
// other value, that of the exception being handled.
static nb::str get_ex_details(nb::handle ex) {
    return or_else_with(
        [&] {
            Text out;
            if (!ex.is_none()) out << class_name(ex) << ": " << ex;
            out << "\n" << traceback_of(ex);
            return out.done();
        },
        no_details);
}

static void print_err(nb::handle m, nb::handle e) {
    try {
        if (e.is_none()) print(Stream::err, {nb::str("Error: "), m});
        else print_line(Stream::err, (Text() << "Error: " << m << "\n" << traceback_text(e)).done());
    } catch (nb::python_error& err) {
        rethrow_unless_ordinary(err);
        print(Stream::out, {m, e});
    }
}

void define_err(nb::module_& m) {
    ClassBuilder c(m, "Err", nb::tuple(), nb::handle(), "Exceptions as text, and messages printed to standard error.");
    c.staticmethod(
         "get_err_traceback", [] { return traceback_text(nb::none()); },
         "Return the traceback text of the exception being handled (a fallback text when it cannot be\n"
         "formatted).")
        .staticmethod("get_ex_details", &get_ex_details, "ex"_a.none(),
                      "Return \"<class name>: <text>\" of `ex` (unless None) and a traceback: the exception's\n"
                      "own, or the handled exception's for any other value.")
        .staticmethod("print_err", &print_err, "m"_a.none(), "e"_a.none() = nb::none(),
                      "Print \"Error: <m>\" to standard error, with the traceback of the exception `e` when given.")
        .staticmethod(
            "print_warning", [](nb::handle msg) { print(Stream::err, {msg}); }, "m"_a.none(),
            "Print the message `m` to standard error.");
}

}  // namespace nvx::core_spec
