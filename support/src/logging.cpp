// Records logged from C++: built with makeRecord so that the record names the
// C++ file and function rather than whichever Python frame happens to be last.
#include "nvx/nvx.hpp"

namespace nvx {

nb::object Logger::get() const { return import_attr("logging", "getLogger")(name_); }

bool Logger::enabled(Level level) const { return truthy(get().attr("isEnabledFor")(static_cast<int>(level))); }

// "void ns::Cls::fn(int)" or "ns::init(...)::<lambda(...)>" -> "fn" / "init".
static std::string short_function_name(std::string_view full) {
    size_t lambda = full.find("::<lambda");
    if (lambda != std::string_view::npos) full = full.substr(0, lambda);
    size_t paren = full.find('(');
    if (paren != std::string_view::npos) full = full.substr(0, paren);
    size_t colon = full.rfind("::");
    if (colon != std::string_view::npos) full = full.substr(colon + 2);
    size_t space = full.rfind(' ');
    if (space != std::string_view::npos) full = full.substr(space + 1);
    return std::string(full);
}

void Logger::emit(Level level, const Msg& m, std::initializer_list<nb::object> args, nb::handle exc) const {
    nb::object logger = get();
    if (!truthy(logger.attr("isEnabledFor")(static_cast<int>(level)))) return;
    nb::list arg_list;
    for (const nb::object& a : args) arg_list.append(a);
    nb::object exc_info = nb::none();
    if (exc && !exc.is_none())
        exc_info = nb::make_tuple(nb::handle((PyObject*)Py_TYPE(exc.ptr())), exc, exc.attr("__traceback__"));
    nb::object record = logger.attr("makeRecord")(
        name_, static_cast<int>(level), m.where.file_name(), m.where.line(), text(m.text),
        nb::tuple(arg_list), exc_info, short_function_name(m.where.function_name()));
    logger.attr("handle")(record);
}

}  // namespace nvx
