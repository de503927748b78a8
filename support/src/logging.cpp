// Records logged from C++. A named logger's records are built with makeRecord,
// so that they name the C++ file and function rather than whichever Python
// frame happens to be last; an owner's or a given logger is called as Python
// code calls it.
#include "nvx/nvx.hpp"

namespace nvx {

// Nothing is cached: a named logger is looked up on every call (logging returns the same object
// for the same name), and an owner's "logger" attribute is read afresh, so replacing it on the
// owner takes effect at the next record.
nb::object Logger::get() const {
    if (!source_) return import_attr("logging", "getLogger")(name_);
    return owner_ ? source_.attr("logger") : source_;
}

// Level's numbers go to logging unconverted, so they must stay on logging's own scale.
bool Logger::enabled(Level level) const { return truthy(get().attr("isEnabledFor")(static_cast<int>(level))); }

// "void ns::Cls::fn(int)" or "ns::init(...)::<lambda(...)>" -> "fn" / "init".
static std::string short_function_name(std::string_view full) {
    size_t lambda = full.find("::<lambda");
    if (lambda != std::string_view::npos) full = full.substr(0, lambda);
    // The parameter list has to go before the search for the last "::", since parameter types may
    // hold one: "void fn(std::string)" would otherwise end up as "string)".
    size_t paren = full.find('(');
    if (paren != std::string_view::npos) full = full.substr(0, paren);
    size_t colon = full.rfind("::");
    if (colon != std::string_view::npos) full = full.substr(colon + 2);
    // Matters for a function outside any scope, where no "::" cut has removed the return type:
    // "void fn" becomes "fn".
    size_t space = full.rfind(' ');
    if (space != std::string_view::npos) full = full.substr(space + 1);
    return std::string(full);
}

static const char* method_of(Level level) {
    switch (level) {
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::warning: return "warning";
    case Level::error: return "error";
    case Level::critical: return "critical";
    }
    // Reached only by a value that is none of the enumerators.
    return "error";
}

// logger.<method>(*leading, msg, *args, exc_info=...) as Python code would call it.
static void call_logger(nb::handle logger, const char* method, nb::handle leading, const Msg& m,
                        std::initializer_list<Logger::Arg> args) {
    nb::list positional;
    if (leading) positional.append(leading);
    positional.append(m.value());
    // Stays null unless an exc_info argument comes, so the logger's method then applies its own
    // default.
    nb::object kwargs;
    for (const Logger::Arg& a : args) {
        if (a.exc_info) {
            kwargs = nb::dict();
            kwargs["exc_info"] = a.value;
        } else {
            positional.append(a.value);
        }
    }
    nb::object f = logger.attr(method);
    checked(PyObject_Call(f.ptr(), nb::tuple(positional).ptr(), kwargs ? kwargs.ptr() : nullptr));
}

void Logger::emit(Level level, const char* method, const Msg& m, std::initializer_list<Arg> args) const {
    // The level is not checked on this path; that is left to the logger's method.
    if (source_) {
        call_logger(get(), method ? method : method_of(level), nb::handle(), m, args);
        return;
    }
    nb::object logger = get();
    // logging's handle() does not compare levels, so without this check a record below the
    // logger's level would reach the handlers.
    if (!truthy(logger.attr("isEnabledFor")(static_cast<int>(level)))) return;
    nb::list arg_list;
    nb::object exc_info = nb::none();
    for (const Arg& a : args) {
        if (!a.exc_info) {
            arg_list.append(a.value);
            continue;
        }
        // As logging reads exc_info: True is the exception being handled, an exception object its own.
        nb::object exc = a.value.is(Py_True) ? handled_exception() : a.value;
        // makeRecord takes the (type, exception, traceback) triple ready-made. Anything but an
        // exception instance leaves exc_info as it was, None at first.
        if (!exc.is_none() && PyExceptionInstance_Check(exc.ptr()))
            exc_info = nb::make_tuple(nb::handle((PyObject*)Py_TYPE(exc.ptr())), exc, exc.attr("__traceback__"));
    }
    // Message and arguments stay separate here; the record merges them only when its text is asked
    // for.
    nb::object record =
        logger.attr("makeRecord")(name_, static_cast<int>(level), m.where.file_name(), m.where.line(), m.value(),
                                  nb::tuple(arg_list), exc_info, short_function_name(m.where.function_name()));
    logger.attr("handle")(record);
}

// A named logger knows just the five names below, so "exception" raises ValueError, whereas on an
// owner's or given logger any name is looked up as an attribute.
void Logger::emit_named_method(const char* method, const Msg& m, std::initializer_list<Arg> args) const {
    if (!source_) {
        static const std::pair<const char*, Level> levels[] = {{"debug", Level::debug},
                                                               {"info", Level::info},
                                                               {"warning", Level::warning},
                                                               {"error", Level::error},
                                                               {"critical", Level::critical}};
        for (const auto& [name, level] : levels)
            if (std::string_view(name) == method) return emit(level, method, m, args);
        raise(PyExc_ValueError, std::string("Unknown log level method ") + method);
    }
    call_logger(get(), method, nb::handle(), m, args);
}

void Logger::emit_log(nb::handle level, const Msg& m, std::initializer_list<Arg> args) const {
    if (!source_) {
        int value = nb::cast<int>(level);
        // Checked before the cast to Level: 25 raises ValueError here, but is passed on unchanged
        // to the log method of an owner's or given logger.
        if (value != 10 && value != 20 && value != 30 && value != 40 && value != 50)
            raise(PyExc_ValueError, "Unknown log level");
        return emit(static_cast<Level>(value), nullptr, m, args);
    }
    call_logger(get(), "log", level, m, args);
}

}  // namespace nvx
