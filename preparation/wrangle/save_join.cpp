// Save and join steps through a connection held in memory or a local file.
#include "preparation/wrangle/wrangle.hpp"

namespace nvx::wrangle {

static nb::object connection_of(nb::handle step) {
    return global("ConnConfFactory").attr("create_or_get")(step.attr("get_conn_conf")());
}

static bool is_instance(nb::handle o, const char* cls) {
    int r = PyObject_IsInstance(o.ptr(), global(cls).ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// The frame as CSV into `path`; Dask writes one file, Spark its pandas form
// (its own writer makes a folder).
static void write_csv(Eng engine, nb::handle df, nb::handle path) {
    if (is_dask_kind(engine)) {
        df.attr("to_csv")(path, "index"_a = false, "encoding"_a = "utf-8", "single_file"_a = true);
    } else if (engine == Eng::spark) {
        df.attr("to_pandas")().attr("to_csv")(path, "index"_a = false, "encoding"_a = "utf-8");
    } else {
        df.attr("to_csv")(path, "index"_a = false, "encoding"_a = "utf-8");
    }
}

// Written beside the target and moved over it, so a failed write leaves the
// old file; the new file gets the mode a plain write would give it.
static void save_file(nb::handle df, nb::handle file_path) {
    Eng engine = engine_of(df);
    nb::object os = import_module("os");
    nb::object path = str(import_attr("os", "fspath")(file_path));
    nb::object folder = os.attr("path").attr("dirname")(os.attr("path").attr("abspath")(path));
    nb::object base = os.attr("path").attr("basename")(path);
    auto [fd, temp] = unpack<2>(import_attr("tempfile", "mkstemp")(
        "dir"_a = folder, "prefix"_a = (Text() << "." << base << ".").done(), "suffix"_a = ".tmp"));
    try {
        os.attr("close")(fd);
        int umask = nb::cast<int>(os.attr("umask")(0));
        os.attr("umask")(umask);
        os.attr("chmod")(temp, 0666 & ~umask);
        write_csv(engine, df, temp);
        os.attr("replace")(temp, path);
    } catch (...) {
        // Whatever stopped the write (an interrupt too): no temporary file is left behind.
        nb::object failure = nb::steal(PyErr_GetRaisedException());
        try {
            os.attr("remove")(temp);
        } catch (nb::python_error& cleanup) {
            rethrow_unless_ordinary(cleanup);
        }
        if (failure.is_valid()) PyErr_SetRaisedException(failure.release().ptr());
        throw;
    }
}

nb::object step_save(nb::handle df, nb::handle step) {
    nb::object conn = connection_of(step);
    if (is_instance(conn, "LocalDatasetConnConf")) {
        nb::object file_path = nb::getattr(conn, "file_path", nb::none());
        if (!truthy(file_path)) raise_bare(PyExc_AssertionError);
        save_file(df, file_path);
    } else if (is_instance(conn, "InMemoryConnConf")) {
        conn.attr("df") = df.attr("copy")();
    } else {
        raise_text(PyExc_SystemError,
                   (Text() << "Saving to " << conn.attr("conn_type") << " can only happen on Worker").done());
    }
    return nb::none();
}

nb::object step_join(nb::handle df, nb::handle step) {
    nb::object conn = connection_of(step);
    check(is_instance(conn, "InMemoryConnConf"), "Local norvanecore can only join in memory. Use Node for other connections");
    nb::object right = conn.attr("df");
    nb::object left_on = param(step, "LEFT_KEY_COLUMN_NAME");
    nb::object right_on = param(step, "RIGHT_KEY_COLUMN_NAME");
    nb::object how = str(param(step, "JOIN_TECHNIQUE")).attr("lower")();
    nb::object suffix = param(step, "JOIN_SUFFIX_FOR_OVERLAP");
    nb::object summary = param(step, "JOIN_SUMMARY_COLUMN");
    Eng engine = engine_of(df);

    nb::dict kwargs;
    kwargs["how"] = how;
    bool cross = how.equal(nb::str("cross"));
    if (!cross) {
        kwargs["left_on"] = left_on;
        kwargs["right_on"] = right_on;
    } else if (is_dask_kind(engine) || engine == Eng::spark) {
        print_line(Stream::out, "Cross join is experimental and might not work.");
    }
    kwargs["suffixes"] = nb::make_tuple(nb::str(""), suffix);
    bool indicator = engine != Eng::spark;
    if (indicator) kwargs["indicator"] = summary;
    nb::object joined = call_kw(df.attr("merge"), nb::make_tuple(right), kwargs);
    if (indicator && truthy(summary)) {
        nb::dict names;
        names["_merge"] = "_join_summary";
        joined = joined.attr("rename")("columns"_a = names);
    }
    return joined;
}

}  // namespace nvx::wrangle
