// Snippet steps: a snippet file found by name under a "snippets" folder runs as
// one code step carrying its whole source, its path in sharing form and the
// caller's parameter values, so a recorded snippet step replays without the file.
#include "proc_hub.hpp"

namespace nvx::proc_hub {

NVX_DEF(load_snippet, "Tuple['SnippetMeta', str]", (self), (snippet_name, "str")) {
    nb::object file_name = checked(PyNumber_Add(snippet_name.ptr(), nb::str(".py").ptr()));
    nb::object partial_path = path_join({nb::str("snippets"), file_name});
    nb::object file_path;
    try {
        file_path = global("Process").attr("get_file_path_in_caller_stack")(partial_path);
        if (!path_exists(file_path)) raise_bare(PyExc_FileNotFoundError);
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        Handling handling(e);  // the lookup's failure stays attached as the context
        raise_text(PyExc_FileNotFoundError,
                   (Text() << "Could not locate snippet '" << snippet_name << "'. Please make sure " << partial_path
                           << " exists in the same directory as where the snippet is run from.")
                       .done());
    }
    nb::object code = read_text(file_path);
    // The snippet library is loaded here, on first use, not with this module.
    nb::object helper = import_attr("norvanecore.snippets_assist", "SnippetHelper");
    nb::object snippet_path = helper.attr("get_snippet_sharing_friendly_path")(file_path);
    nb::object meta = helper.attr("get_snippet_meta")("snippet_path"_a = snippet_path, "code_block"_a = code);
    return nb::make_tuple(meta, code);
}

NVX_DEF(run_snippet, "", (self), (snippet_name, "str"), (kwargs, "", nvx::star_star)) {
    auto [meta, code] = unpack<2>(self.attr("_load_snippet")(snippet_name));
    nb::object param = global("StepParam");
    nb::dict params;
    params[param.attr("SNIPPET_PATH")] = meta.attr("snippet_path");
    params[param.attr("CODE_BLOCK")] = code_block(code);
    // The keywords in call order, values as given; names the snippet does not declare go too.
    params[param.attr("SNIPPET_PARAMS")] = nb::borrow<nb::dict>(kwargs);
    return run_new_step(self, "RUN_CODE", params);
}

}  // namespace nvx::proc_hub
