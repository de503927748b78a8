// Which steps of a list need a worker, which snippet names come from several
// files, and what replacing a worksheet's step list asks for. No frame is touched.
#include "preparation/wrangle/wrangle.hpp"

namespace nvx::wrangle {

static bool is_type(nb::handle step, const char* type) {
    return step.attr("step_type").equal(global("StepType").attr(type));
}

static bool needs_worker(nb::handle step) {
    if (truthy(step.attr("will_run_on_node"))) return true;
    if (is_type(step, "JOIN")) {
        nb::object conn = global("ConnConfFactory").attr("create_or_get")(step.attr("get_conn_conf")());
        int in_memory = PyObject_IsInstance(conn.ptr(), global("InMemoryConnConf").ptr());
        if (in_memory < 0) throw nb::python_error();
        return in_memory == 0;
    }
    if (!is_type(step, "RUN_CODE")) return false;
    if (has_param<"SNIPPET_PATH">(step)) {
        nb::object code = global("base64").attr("b64decode")(param<"CODE_BLOCK">(step)).attr("decode")("utf-8");
        nb::object meta =
            import_attr("norvanecore.snippets_assist", "SnippetHelper")
                .attr("get_snippet_meta")("snippet_path"_a = param<"SNIPPET_PATH">(step), "code_block"_a = code);
        return truthy(meta.attr("worker_required"));
    }
    nb::object code = global("WrangleC").attr("get_custom_code_block")(step);
    nb::object meta = global("CodeMetaUtil");
    nb::object name = meta.attr("get_last_function_name")(code);
    return truthy(meta.attr("is_worker_required")(code, name));
}

// The walk stops at the first step that needs a worker: nothing after it is
// built or decoded.
nb::object has_node_only_step(nb::handle step_list) {
    for (nb::handle step : step_list) {
        check_signals();
        if (needs_worker(step)) return nb::bool_(true);
    }
    return nb::bool_(false);
}

// The last component of the path less its extension; a dot that starts or
// ends the component starts none (".env" stays whole).
static nb::object snippet_name(nb::handle path) {
    nb::object parts = str(path).attr("split")("/");
    nb::object component = parts[nb::len(parts) - 1];
    Py_ssize_t dot = nb::cast<Py_ssize_t>(component.attr("rfind")("."));
    Py_ssize_t size = nb::len(component);
    if (dot <= 0 || dot == size - 1) return component;
    return checked(PySequence_GetSlice(component.ptr(), 0, dot));
}

// A name is listed when a second path with it comes: only the first path of
// each name is needed, by name, and a name listed once stays listed, so the
// walk costs a look-up per step rather than a pass over every path seen.
// (Names are exact texts: str.split makes them.)
nb::object get_duplicate_snippets(nb::handle steps_list) {
    nb::dict first_path;  // name -> the first path with that name
    nb::dict listed;      // the names in duplicates
    nb::list duplicates;
    for (nb::handle step : steps_list) {
        check_signals();  // the step list is the caller's, of any length
        if (!is_type(step, "RUN_CODE") || !has_param<"SNIPPET_PATH">(step)) continue;
        nb::object path = param<"SNIPPET_PATH">(step);
        nb::object name = snippet_name(path);
        const int known = PyDict_Contains(listed.ptr(), name.ptr());
        if (known < 0) throw nb::python_error();
        if (known == 1) continue;
        PyObject* first = PyDict_GetItemWithError(first_path.ptr(), name.ptr());
        if (!first) {
            if (PyErr_Occurred()) throw nb::python_error();
            first_path[name] = path;
        } else if (!path.equal(nb::borrow(first))) {
            duplicates.append(name);
            listed[name] = nb::none();
        }
    }
    return duplicates;
}

// Field by field, by value; an absent field differs from every value (an
// absent run_on_node from false).
static bool same_step(nb::handle a, nb::handle b) {
    for (const char* field : {"step_type", "step_params", "run_on_node"}) {
        // a null object: the record lacks the field
        nb::object x = getattr_or(a, field, nb::handle()), y = getattr_or(b, field, nb::handle());
        if (x.is_valid() != y.is_valid()) return false;
        if (x.is_valid() && !x.equal(y)) return false;
    }
    return true;
}

nb::object analyze_node_sync_steps(nb::handle current_steps_list, nb::handle new_steps_list) {
    nb::object has_any = global("WrangleC").attr("has_node_only_step")(new_steps_list);
    Py_ssize_t applied = nb::len(current_steps_list), now = nb::len(new_steps_list);
    bool rerun = now < applied;
    for (Py_ssize_t i = 0; !rerun && i < applied; ++i, check_signals())
        rerun = !same_step(current_steps_list[nb::int_(i)], new_steps_list[nb::int_(i)]);
    if (rerun) return nb::make_tuple(has_any, nb::bool_(truthy(has_any)), nb::bool_(true));
    bool to_run = false;
    for (Py_ssize_t i = applied; !to_run && i < now; ++i, check_signals())
        to_run = truthy(str(new_steps_list[nb::int_(i)].attr("step_type")).attr("startswith")("NODE_"));
    return nb::make_tuple(has_any, nb::bool_(to_run), nb::bool_(false));
}

}  // namespace nvx::wrangle
