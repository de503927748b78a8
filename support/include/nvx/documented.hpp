// Class members with a help text, for the modules whose members carry one
// (ClassStatement's own members have none): kept out of nvx.hpp, so the
// precompiled header does not change with it.
#pragma once

#include "nvx/nvx.hpp"

#include <string>

namespace nvx {

// A help text as a docstring written under a `def` reads: a line break first,
// each line indented by eight blanks, a line break and eight blanks last.
inline std::string help(std::initializer_list<const char*> lines) {
    std::string doc = "\n";
    for (const char* line : lines) doc.append("        ").append(line).append("\n");
    return doc.append("        ");
}

// A member with a help text, made as the statement makes its functions and
// placed as `kind` places it; the text is dropped under -OO, as the compiler
// drops a docstring.
inline void def_documented(nb::handle module, ClassStatement& c, const char* name, const Def& def,
                           const std::string& doc, Kind kind = Kind::function) {
    nb::object f = make_function(
        {name, c.qualname(name), module.attr("__name__"), docstrings_kept() ? doc.c_str() : nullptr}, def);
    if (kind == Kind::static_method) f = module_global(module, "staticmethod")(f);
    c.attr(name, f);
}
// The same for the module's Def of the member's name, or of another name given as "cpp_name"_def.
[[gnu::visibility("hidden")]] inline void def_documented(nb::handle module, ClassStatement& c, const char* name,
                                                         DefName cpp, const std::string& doc,
                                                         Kind kind = Kind::function) {
    def_documented(module, c, name, detail::registered_def(detail::registered_defs, module.attr("__name__"), cpp.name),
                   doc, kind);
}
[[gnu::visibility("hidden")]] inline void def_documented(nb::handle module, ClassStatement& c, const char* name,
                                                         const std::string& doc, Kind kind = Kind::function) {
    def_documented(module, c, name, DefName{name}, doc, kind);
}

// The docstring of a class made already (an enumeration's, whose builder takes none), dropped under -OO.
inline ClassBuilder& document_class(ClassBuilder& c, const char* doc) {
    if (!docstrings_kept()) return c;
    return c.attr("__doc__", nb::str(doc));
}

// The docstring of a property that ClassBuilder::property made (which takes none): the same getter and setter
// under the text, in the same place of the class namespace; dropped under -OO, as the compiler drops a docstring.
inline void document_property(nb::handle cls, const char* name, const char* doc) {
    if (!docstrings_kept()) return;
    nb::object ns = cls.attr("__dict__");
    nb::object made = contains(ns, name) ? nb::object(ns[name]) : nb::none();
    if (!PyObject_TypeCheck(made.ptr(), &PyProperty_Type))
        raise(PyExc_SystemError, std::string("no property to document: ") + name);
    nb::setattr(cls, name,
                import_attr("builtins", "property")(made.attr("fget"), made.attr("fset"), made.attr("fdel"), doc));
}
inline ClassBuilder& document_property(ClassBuilder& c, const char* name, const char* doc) {
    document_property(c.cls(), name, doc);
    return c;
}

}  // namespace nvx
