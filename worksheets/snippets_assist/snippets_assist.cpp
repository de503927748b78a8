// snippets_assist: the snippet library. For now it holds only what the steps
// module needs to name a snippet step: the two name helpers of SnippetMeta.
#include "nvx/nvx.hpp"

namespace nvx::snippets_assist {

// The last path component without its extension; "?" when there is no path.
static nb::object get_file_name(nb::handle snippet_path) {
    if (snippet_path.is_none()) return nb::str("?");
    nb::object base = import_attr("os.path", "basename")(snippet_path);
    nb::object stem = import_attr("os.path", "splitext")(base)[0];
    return nb::steal(PyObject_Str(stem.ptr()));
}

// "my_first_snippet" -> "My first snippet"; "?" for an empty or missing name.
static nb::object get_name_for_users(nb::handle file_name) {
    if (!truthy(file_name)) return nb::str("?");
    return file_name.attr("replace")("_", " ").attr("capitalize")();
}

}  // namespace nvx::snippets_assist

NVX_MODULE(snippets_assist, m) {
    using namespace nvx::snippets_assist;
    using namespace nanobind::literals;
    nvx::ClassBuilder meta(m, "SnippetMeta");
    meta.staticmethod("get_file_name", &get_file_name, "snippet_path"_a.none())
        .staticmethod("get_name_for_users", &get_name_for_users, "file_name"_a.none());
}
