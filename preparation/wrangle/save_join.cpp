// Save and join steps through a connection held in memory or a local file.
#include "preparation/wrangle/wrangle.hpp"

#include "preparation/dask_common/dask_rows.hpp"
#include "nvx/replaced_file.hpp"

namespace nvx::wrangle {

static nb::object connection_of(nb::handle step) {
    return global("ConnConfFactory").attr("create_or_get")(step.attr("get_conn_conf")());
}

static bool is_instance(nb::handle o, const char* cls) { return nvx::is_instance(o, global(cls)); }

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
// old file, and no temporary file stays behind: neither a failed one nor one of
// an earlier save that was killed. Created 0666 less the umask, as a plain
// write makes it.
static void save_file(nb::handle df, nb::handle file_path) {
    Eng engine = engine_of(df);
    nb::object path = str(import_attr("os", "fspath")(file_path));
    ReplacedFile out(import_attr("os.path", "abspath")(path), 0666);
    write_csv(engine, df, out.path());
    out.commit();
}

nb::object step_save(nb::handle df, nb::handle step) {
    nb::object conn = connection_of(step);
    if (is_instance(conn, "LocalDatasetConnConf")) {
        nb::object file_path = getattr_or(conn, "file_path", nb::none());
        require(truthy(file_path));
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
    check_that([&] { return is_instance(conn, "InMemoryConnConf"); },
               "Local norvanecore can only join in memory. Use Node for other connections");
    nb::object right = conn.attr("df");
    nb::object left_on = param<"LEFT_KEY_COLUMN_NAME">(step);
    nb::object right_on = param<"RIGHT_KEY_COLUMN_NAME">(step);
    nb::object how = str(param<"JOIN_TECHNIQUE">(step)).attr("lower")();
    nb::object suffix = param<"JOIN_SUFFIX_FOR_OVERLAP">(step);
    nb::object summary = param<"JOIN_SUMMARY_COLUMN">(step);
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
    auto summary_named = [&](nb::object frame) {
        if (!indicator || !truthy(summary)) return frame;
        nb::dict names;
        names["_merge"] = "_join_summary";
        return frame.attr("rename")("columns"_a = names);
    };
    nb::object joined = summary_named(call_kw(df.attr("merge"), nb::make_tuple(right), kwargs));
    if (engine == Eng::dask) {
        nb::list starts = dask_rows::partition_starts(joined);
        nb::object meta = joined.attr("_meta");
        if (nb::cast<Py_ssize_t>(starts[nb::len(starts) - 1]) == 0) {
            // No rows: Dask types them from made-up rows, where keys of two types (bool or
            // category beside numbers) meet as object. pandas' types are those of its merge
            // of the frame's rows with the right frame: of none, or of rows no key matched,
            // of which one tells (a small computation).
            nb::object rows = df.attr("head")(1, "npartitions"_a = -1);
            nb::object right_rows =
                truthy(import_attr("dask", "is_dask_collection")(right)) ? right.attr("_meta") : nb::borrow(right);
            meta = summary_named(call_kw(rows.attr("merge"), nb::make_tuple(right_rows), kwargs))
                       .attr("iloc")[nb::slice(nb::int_(0), nb::int_(0), nb::none())];
        }
        // pandas numbers the merged rows from 0; Dask's merge numbers each partition from 0.
        joined = dask_rows::numbered_rows(joined, meta, starts);
    }
    return joined;
}

}  // namespace nvx::wrangle
