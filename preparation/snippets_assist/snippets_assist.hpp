// The pieces of the snippet library, defined in this order by snippets_assist_module.cpp.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::snippets_assist {

// The module, for the names its bodies look up at call time (the classes, the
// standard modules it imported), as Python code reads its globals: module_global.

// SnippetHelper.logger is the core logger; records are written to it by name.
extern const Logger core_log;

// s[start:stop] as Python slices it.
inline nb::object slice(nb::handle s, Py_ssize_t start, Py_ssize_t stop = PY_SSIZE_T_MAX) {
    return checked(PySequence_GetSlice(s.ptr(), start, stop));
}
// seq[i] as Python indexes it (IndexError, TypeError included).
inline nb::object item(nb::handle seq, Py_ssize_t i) { return checked(PySequence_GetItem(seq.ptr(), i)); }
// list(iterable), a list of our own.
inline nb::list as_list(nb::handle iterable) { return nb::borrow<nb::list>(checked(PySequence_List(iterable.ptr()))); }

void define_records(nb::module_& m);    // SnippetParamTypes, SnippetParam, SnippetMeta
void define_docstring(nb::module_& m);  // DocStringParser
void define_helper(nb::module_& m);     // SnippetHelper

// Bodies of SnippetHelper's operations kept in their own files.
nb::object get_snippet_sharing_friendly_path(nb::handle snippet_path);
nb::object get_category_name(nb::handle cls, nb::handle snippet_dir);
nb::object generate_snippets_for_dir(nb::handle cls, nb::handle snippet_dir_path, nb::handle system_snippet,
                                     nb::handle category);
nb::object generate_snippets_for_root_dir(nb::handle cls, nb::handle snippet_root_dir, nb::handle system_snippet);
nb::object get_val_assignment_str(nb::handle param_type, nb::handle value);
nb::object get_snippet_params_assigner(nb::handle params_dict, nb::handle snippet_meta, nb::handle indent_count,
                                       nb::handle space_around_equals, nb::handle add_comma_to_end);

}  // namespace nvx::snippets_assist
