// Custom code and snippet steps: the user's code is decoded, wrapped into one
// function and run for real, with the module's namespace as its globals.
#include "preparation/wrangle/wrangle.hpp"

#include "preparation/dask_common/dask_rows.hpp"

namespace nvx::wrangle {

// The name goes into generated code as it is: anything but a plain identifier
// would break the code or change what it does ("my-snippet" is a subtraction).
static nb::str require_identifier(nb::handle name) {
    nb::str text = str(name);
    // A keyword such as "class" passes isidentifier, so it needs its own test; either failure
    // raises SystemError before any code is built.
    if (!truthy(text.attr("isidentifier")()) || truthy(import_attr("keyword", "iskeyword")(text)))
        raise_text(
            PyExc_SystemError,
            (Text() << "Could not register function " << text << "(). Its name is not a valid identifier").done());
    return text;
}

// Bounds are clamped as in a Python slice, so PY_SSIZE_T_MAX as the end means the rest of the
// text.
static nb::object slice(nb::handle text, Py_ssize_t from, Py_ssize_t to) {
    return checked(PySequence_GetSlice(text.ptr(), from, to));
}

// The first line that isn't blank sets the indent, and that exact prefix is cut from every line
// that starts with it. "    def f(df):\n        return df" gives cut = 4 and becomes "def f(df):\n
// return df\n".
nb::object remove_indents(nb::handle code) {
    nb::object lines = code.attr("splitlines")();
    nb::object indent = nb::str("");
    bool found = false;
    nb::list out;
    for (nb::handle line : lines) {
        nb::object piece = nb::borrow(line);
        if (!found && truthy(line.attr("strip")())) {
            nb::object stripped = line.attr("lstrip")();
            Py_ssize_t cut = nb::len(line) - nb::len(stripped);
            // Code that already starts at column 0 goes back untouched, with its own line ends;
            // the rebuilt text ends every line in "\n".
            if (cut == 0) return nb::borrow(code);
            indent = slice(line, 0, cut);
            found = true;
        }
        // Only a leading indent goes: the same blanks further on belong to the line (inside a string, say).
        Py_ssize_t width = nb::len(indent);
        // The prefix must match character for character: a line indented less, or with tabs where
        // the first has spaces, is kept whole.
        if (width > 0 && truthy(line.attr("startswith")(indent))) piece = slice(line, width, PY_SSIZE_T_MAX);
        out.append(piece);
        out.append(nb::str("\n"));
    }
    // Reached with an empty indent only when every line is blank or there are none.
    if (nb::len(indent) == 0) return nb::borrow(code);
    return nb::str("").attr("join")(out);
}

// Takes a RUN_CODE step only. The block is base64 over UTF-8 text and comes back with its common
// indent removed, which step_run_code relies on when it indents the code again.
nb::object get_custom_code_block(nb::handle step) {
    check_that([&] { return step.attr("step_type").equal(global("StepType").attr("RUN_CODE")); });
    nb::object encoded = str(param<"CODE_BLOCK">(step));
    nb::object code = global("base64").attr("b64decode")(encoded).attr("decode")("utf-8");
    return global("WrangleC").attr("remove_indents")(code);
}

static void report(const char* what, nb::python_error& e) {
    print_line(Stream::err, (Text() << what << str(e.value())).done());
}

// The code must define the named function at its top level. That function is called once with df,
// and its result is shaped into a frame with a fresh index where possible.
nb::object exec_code(nb::handle df, nb::handle code_block, nb::handle primary_function_name) {
    nb::str name = require_identifier(primary_function_name);
    // The registration line added below starts at column 0, so code that is indented as a whole
    // would not parse together with it.
    nb::object code = global("WrangleC").attr("remove_indents")(code_block);
    nb::object pd = global("pd");
    // Silences SettingWithCopyWarning for the user's code; pandas 3 has no such
    // warning and deprecates the option, which no longer does anything there.
    if (has_attr(import_module("pandas.errors"), "SettingWithCopyWarning"))
        pd.attr("options").attr("mode").attr("chained_assignment") = nb::none();

    nb::list registry;
    nb::object text = code + (Text() << "\n\n__func_registry.append(" << name << ")").done();
    // Top-level definitions land in this dictionary, not in the module's namespace; the appended
    // line reads the function from here and hands it over through the list.
    nb::dict locals;
    locals["__func_registry"] = registry;
    nb::handle globals = PyModule_GetDict(this_module().ptr());
    import_attr("builtins", "exec")(text, globals, locals);
    if (nb::len(registry) != 1)
        raise_text(PyExc_SystemError,
                   (Text() << "Could not register function " << name << "(). Please try again").done());

    nb::object primary = registry[0];  // exactly one entry, checked above
    nb::object result = primary(df);

    // A Dask collection's module path names "dataframe" for its columns too: its
    // kind is its partitions' kind, and it stays a Dask collection, its rows
    // numbered from 0 across partitions as pandas numbers them.
    nb::object dask = loaded_module("dask");
    nb::object meta = dask.is_valid() && truthy(dask.attr("is_dask_collection")(result))
                          ? getattr_or(result, "_meta", nb::none())
                          : nb::none();
    const bool series = is_instance(meta, pd.attr("Series"));
    if (series || is_instance(meta, pd.attr("DataFrame"))) {
        // A series keeps its old index as a column beside "result"; a frame's old index is
        // dropped.
        if (series) result = result.attr("to_frame")("name"_a = "result");
        result = result.attr("reset_index")("drop"_a = !series);
        return dask_rows::numbered_rows(result);
    }

    bool converted_from_series = false;
    try {
        nb::object kind = str(result.type()).attr("lower")();
        // The test reads the lowercased type text, so a frame of any library with "dataframe" in
        // its type's path or name passes through unchanged.
        if (contains(kind, "dataframe")) {
        } else if (contains(kind, "sequence") || contains(kind, "series")) {
            converted_from_series = true;
            nb::dict columns;
            columns["result"] = result;
            result = pd.attr("DataFrame")(columns);
        } else {
            nb::dict columns;
            // The one-element list makes a single cell: a result of [1, 2] becomes one row holding
            // the list, not two rows.
            nb::list cell;
            cell.append(result);
            columns["result"] = cell;
            result = pd.attr("DataFrame")(columns);
        }
    } catch (nb::python_error& e) {
        // An ordinary failure is only reported, and the result goes on as the function returned
        // it.
        rethrow_unless_ordinary(e);
        report("The result is not a dataframe and could not turn it into one ", e);
    }

    try {
        nb::object index = result.attr("index");
        int multi = PyObject_IsInstance(index.ptr(), pd.attr("MultiIndex").ptr());
        if (multi < 0) throw nb::python_error();
        // The levels of a MultiIndex, such as the keys of a two-column group-by, become columns. A
        // single index is kept as a column only for a converted series and otherwise dropped.
        result = multi ? result.attr("reset_index")() : result.attr("reset_index")("drop"_a = !converted_from_series);
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        report("Could not reset index. ", e);
    }
    return result;
}

// Builds one outer function that holds the user's code and a call to its main function, then has
// _exec_code run it. A snippet names its main function in its metadata; plain code uses its last
// function.
nb::object step_run_code(nb::handle df, nb::handle step) {
    bool snippet = has_param<"SNIPPET_PATH">(step);
    nb::object wrangle = global("WrangleC");
    nb::object code = wrangle.attr("get_custom_code_block")(step);

    nb::str name;
    nb::object call;
    if (snippet) {
        nb::object helper = import_attr("norvanecore.snippets_assist", "SnippetHelper");
        nb::object meta =
            helper.attr("get_snippet_meta")("snippet_path"_a = param<"SNIPPET_PATH">(step), "code_block"_a = code);
        name = require_identifier(meta.attr("primary_function_name"));
        nb::object assigner = helper.attr("get_snippet_params_assigner")(
            "params_dict"_a = param<"SNIPPET_PARAMS">(step), "snippet_meta"_a = meta, "indent_count"_a = 4,
            "space_around_equals"_a = false, "add_comma_to_end"_a = true);
        // With no parameter lines the text is still a valid call, since Python allows the comma
        // after the first argument.
        call = (Text() << "__wrap_df = " << name << "(\n    __wrap_df,\n" << assigner << ")").done();
    } else {
        nb::object last = global("CodeMetaUtil").attr("get_last_function")(code);
        name = str(last.attr("name"));
        nb::object args = last.attr("args").attr("args");
        Py_ssize_t count = nb::len(args);
        // "def f(df, n)" is refused with a count of 2, and "def f()" with 0.
        if (count != 1)
            raise_text(PyExc_AttributeError,
                       (Text() << "The last function in your code " << name
                               << "() must take only one parameter named df. It takes " << std::to_string(count)
                               << " parameters. E.g. def my_operation(df): ...")
                           .done());
        nb::object arg_name = args[0].attr("arg");
        // The name must be exactly "df", although the generated call passes the frame by position.
        if (!arg_name.equal(nb::str("df")))
            raise_text(PyExc_AttributeError, (Text() << "The last function in your code " << name
                                                     << "() must take a param named df. Current param name is "
                                                     << arg_name << ". E.g. def my_operation(df): ...")
                                                 .done());
        name = require_identifier(name);
        call = (Text() << "__wrap_df = " << name << "(__wrap_df)\n").done();
    }

    nb::object with_call = code + nb::str("\n\n") + call;
    Text wrapper;
    // Nesting lets the user's functions see each other as names of the enclosing function. Run at
    // top level they would sit in exec's locals, where a function body does not look.
    wrapper << "def __wrap_" << name << "(__wrap_df):\n";
    // Each line moves in by four spaces: "def f(df):" becomes "    def f(df):", and its body goes
    // from four to eight.
    for (nb::handle piece : with_call.attr("split")("\n")) wrapper << "    " << piece << "\n";
    wrapper << "\n    return __wrap_df\n\n";
    return wrangle.attr("_exec_code")(df, "code_block"_a = wrapper.done(),
                                      "primary_function_name"_a = (Text() << "__wrap_" << name).done());
}

nb::object get_custom_function_code(nb::handle custom_function) {
    nb::object code = nb::str("");
    try {
        nb::object inspect = import_module("inspect");
        // Something that can't be called gives the empty text without a message; a callable whose
        // source Python can't find raises and is reported below.
        if (PyCallable_Check(custom_function.ptr())) code = inspect.attr("getsource")(custom_function);
    } catch (nb::python_error& e) {
        // Interrupts and exit requests go on; only an ordinary failure leaves the empty text.
        rethrow_unless_ordinary(e);
        print(Stream::out, {nb::str("Could not capture code, and therefore cannot create a step. Code execution "
                                    "completed as usual."),
                            e.value()});
    }
    return code;
}

}  // namespace nvx::wrangle
