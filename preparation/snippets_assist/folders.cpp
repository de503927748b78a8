// SnippetHelper, snippet folders: category folders below a root, the snippet
// files of one folder, category names and the sharing form of a path.
#include "preparation/snippets_assist/snippets_assist.hpp"

namespace nvx::snippets_assist {

// "~" for the home folder only where it leads the path (the whole path, or
// followed by a separator): /home/u2/x.py and /data/home/u/x.py keep their
// text under the home /home/u, and a home of "/" leaves other slashes alone.
nb::object get_snippet_sharing_friendly_path(nb::handle snippet_path) {
    nb::object home = str(global("Path").attr("home")());
    nb::object path = nb::borrow(snippet_path);
    if (path.equal(home)) {
        path = nb::str("~");
    } else if (truthy(path.attr("startswith")(home))) {
        const Py_ssize_t n = nb::len(home);
        nb::object next = slice(path, n, n + 1);
        if (next.equal(nb::str("/")) || next.equal(nb::str("\\"))) path = (Text() << "~" << slice(path, n)).done();
    }
    return path.attr("replace")("\\", "/");
}

nb::object get_category_name(nb::handle /*cls*/, nb::handle snippet_dir) {
    nb::object name = nb::borrow(snippet_dir);
    const Py_ssize_t cut = PyNumber_AsSsize_t(nb::object(name.attr("find")("_")).ptr(), PyExc_OverflowError);
    if (cut == -1 && PyErr_Occurred()) throw nb::python_error();
    // A numeric prefix orders the folders and is not shown.
    if (cut > 0 && truthy(slice(name, 0, cut).attr("isnumeric")())) name = slice(name, cut + 1);
    name = name.attr("replace")("_", " ");
    if (!name.equal(name.attr("upper")())) name = name.attr("capitalize")();
    return name;
}

nb::object generate_snippets_for_dir(nb::handle cls, nb::handle snippet_dir_path, nb::handle system_snippet,
                                     nb::handle category) {
    nb::list snippets;
    for (nb::handle file : global("Path")(snippet_dir_path).attr("glob")("*.py")) {
        check_signals();
        nb::object path = str(file);
        nb::object meta;
        try {
            nb::object code = read_text(path);
            nb::object shared = cls.attr("get_snippet_sharing_friendly_path")(path);
            meta = cls.attr("get_snippet_meta")("snippet_path"_a = shared, "code_block"_a = code,
                                                "system_snippet"_a = system_snippet, "category"_a = category);
        } catch (nb::python_error& e) {
            rethrow_unless_ordinary(e);
            // One bad file leaves the rest of the folder listed.
            core_log.error("Could not get snippet code for %s", path, exc_info(e));
            continue;
        }
        snippets.append(meta);
    }
    return snippets;
}

nb::object generate_snippets_for_root_dir(nb::handle cls, nb::handle snippet_root_dir, nb::handle system_snippet) {
    nb::object os_path = global("os").attr("path");
    nb::list names = as_list(global("os").attr("listdir")(snippet_root_dir));
    names.sort();  // by code point: 10_x before 2_y
    nb::list categories;
    for (nb::handle name : names) {
        check_signals();
        if (truthy(name.attr("startswith")("."))) continue;
        nb::object path = os_path.attr("join")(snippet_root_dir, name);
        if (!truthy(os_path.attr("isdir")(path))) continue;
        nb::object category = cls.attr("get_category_name")(name);
        nb::object snippets = cls.attr("generate_snippets_for_dir")(
            "snippet_dir_path"_a = path, "system_snippet"_a = system_snippet, "category"_a = category);
        categories.append(nb::make_tuple(category, snippets));
    }
    return categories;
}

}  // namespace nvx::snippets_assist
