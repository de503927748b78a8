// Save and join steps through a connection held in memory or a local file.
#include "preparation/wrangle/wrangle.hpp"

#include "preparation/dask_common/dask_rows.hpp"
#include "nvx/replaced_file.hpp"

#include <functional>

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

// A join on Dask where the frame or the right frame (in memory) has no rows: pandas' own step on each of the
// frame's partitions that has rows, each paired with the whole right frame (or, where the frame has none, on one
// of its partitions, which then gives the right frame's rows as pandas does). An empty partition beside an empty
// right frame is left out: both sides without rows, pandas would coerce or refuse its keys as for two frames with
// rows. The result's form is pandas' step on the frame's first row (or none): it refuses where pandas refuses.
static nb::object one_side_without_rows(nb::handle df, nb::handle step, nb::handle rows, bool left_rows) {
    nb::object meta = dask_rows::without_rows(step_join(rows, step));
    nb::list which;
    if (left_rows) {
        Py_ssize_t i = 0;
        for (nb::handle n : dask_rows::partition_lengths(df)) {
            if (nb::cast<Py_ssize_t>(n) > 0) which.append(nb::int_(i));
            ++i;
        }
    } else {
        which.append(nb::int_(0));
    }
    nb::object parts = df.attr("partitions")[which];
    nb::object runner = global("_StepByPartition")("_step_join", step, meta, nb::none());
    nb::object joined = parts.attr("map_partitions")(runner, "meta"_a = meta);
    return dask_rows::numbered_rows(joined, meta, dask_rows::partition_starts(joined));
}

// The name the right key bears in the result: its own, unless the frame has a column of that name (the suffix then).
static nb::object right_key_name(nb::handle df, nb::handle left_on, nb::handle right_on, nb::handle suffix) {
    if (!equals(left_on, right_on) && contains(df.attr("columns"), right_on))
        return checked(PyNumber_Add(right_on.ptr(), suffix.ptr()));
    return nb::borrow(right_on);
}

// Where both sides have rows, pandas merges a categorical key beside a key not of its categorical type as its
// categories' values, and a text key beside one that is not text as objects (nothing matches, nothing is
// refused). Dask merges partition by partition, and pandas skips that coercion where one side of a partition has
// no rows: some partitions held the key categorical and their concatenation failed (pandas 2's outer merge of a
// categorical key that matches nothing fails on its own too). The keys are coerced once, before the merge, as
// pandas coerces them. Gives the types of the key columns to set after the merge: those of the merge of the
// frames as they were (Dask's form), which pandas' result keeps.
static nb::dict coerce_categorical_keys(nb::object& df, nb::object& right, nb::handle left_on, nb::handle right_on,
                                        nb::handle suffix, const std::function<nb::object()>& plain_meta) {
    nb::dict result_types;
    if (!contains(df.attr("columns"), left_on) || !contains(right.attr("columns"), right_on)) return result_types;
    nb::object categorical = import_attr("pandas", "CategoricalDtype");
    nb::object left_type = df[left_on].attr("dtype"), right_type = right[right_on].attr("dtype");
    bool left_cat = nvx::is_instance(left_type, categorical), right_cat = nvx::is_instance(right_type, categorical);
    if ((!left_cat && !right_cat) || (left_cat && right_cat && equals(left_type, right_type))) return result_types;
    nb::object as_left = left_cat ? left_type.attr("categories").attr("dtype") : left_type;
    nb::object as_right = right_cat ? right_type.attr("categories").attr("dtype") : right_type;
    nb::object is_text = import_attr("pandas.api.types", "is_string_dtype");
    bool left_text = truthy(is_text(as_left)), right_text = truthy(is_text(as_right));
    if (left_text != right_text) (left_text ? as_right : as_left) = import_attr("builtins", "object");
    nb::object meta = plain_meta();
    nb::list names;
    names.append(left_on);
    names.append(right_key_name(df, left_on, right_on, suffix));
    for (nb::handle name : names)
        if (contains(meta.attr("columns"), name)) result_types[name] = meta.attr("dtypes")[name];
    nb::dict left_types, right_types;
    left_types[left_on] = as_left;
    right_types[right_on] = as_right;
    df = df.attr("astype")(left_types);
    right = right.attr("astype")(right_types);
    return result_types;
}

// What a key's values are, as far as pandas orders them beside another key's: texts, numbers (bools among them),
// dates or anything else; a categorical key is what its categories are.
static int key_kind(nb::handle dtype) {
    nb::object type = nb::borrow(dtype);
    if (nvx::is_instance(type, import_attr("pandas", "CategoricalDtype"))) type = type.attr("categories").attr("dtype");
    if (truthy(import_attr("pandas.api.types", "is_string_dtype")(type))) return 0;
    if (truthy(import_attr("pandas.api.types", "is_numeric_dtype")(type))) return 1;
    if (truthy(import_attr("pandas.api.types", "is_datetime64_any_dtype")(type))) return 2;
    return 3;
}

// pandas 2 merges keys of two kinds (numbers or bools beside texts) as objects, and its outer merge of such
// objects fails ("Shape of passed values is (3, 2), indices imply (5, 2)") where both keys lie in order and one
// of them is unique: its ordered join compares values that do not compare. The frame's keys rarely lie so; Dask's
// shuffle lays equal keys together, so its partitions do. pandas 3 joins them.
static bool outer_merge_may_fail(nb::handle df, nb::handle right, nb::handle left_on, nb::handle right_on) {
    if (major_version("pandas") >= 3) return false;
    if (!contains(df.attr("columns"), left_on) || !contains(right.attr("columns"), right_on)) return false;
    return key_kind(df.attr("dtypes")[left_on]) != key_kind(right.attr("dtypes")[right_on]);
}

// An outer join of the frame with the right frame (in memory) as pandas' left join, partition by partition (no
// shuffle, the frame's rows in their order), followed by the right frame's rows that no row of the frame matches,
// as pandas' outer join of the frame's empty form (`empty`) gives them. Which rows match is pandas' own inner merge
// of the frame's distinct keys (a small reduction, computed first) with the right keys.
static nb::object outer_as_left_and_unmatched(nb::handle df, nb::handle right, nb::handle empty, nb::dict kwargs,
                                              nb::handle left_on, nb::handle right_on,
                                              const std::function<nb::object(nb::object)>& summary_named) {
    nb::dict left_kwargs;
    for (auto [k, v] : kwargs) left_kwargs[k] = v;
    left_kwargs["how"] = "left";
    nb::object frame_rows = summary_named(call_kw(df.attr("merge"), nb::make_tuple(right), left_kwargs));

    nb::object pandas = import_module("pandas"), numpy = import_module("numpy");
    nb::object keys = df[left_on].attr("drop_duplicates")().attr("compute")().attr("to_frame")();
    Py_ssize_t n = PyObject_Length(right.ptr());
    if (n < 0) throw nb::python_error();
    // the right rows' positions beside their keys, under a name neither key has
    nb::object position = nb::str("position");
    while (position.equal(left_on) || position.equal(right_on))
        position = checked(PyNumber_Add(nb::str("_").ptr(), position.ptr()));
    nb::dict probe_columns;
    probe_columns[right_on] = right[right_on].attr("reset_index")("drop"_a = true);
    probe_columns[position] = pandas.attr("RangeIndex")(n);
    nb::object probe = pandas.attr("DataFrame")(probe_columns);
    nb::object matched =
        keys.attr("merge")(probe, "how"_a = "inner", "left_on"_a = left_on, "right_on"_a = right_on)[position];
    nb::object unmatched_at =
        numpy.attr("isin")(numpy.attr("arange")(n), matched.attr("to_numpy")(), "invert"_a = true);
    if (!truthy(unmatched_at.attr("any")())) return frame_rows;
    nb::object unmatched = right.attr("iloc")[unmatched_at];
    nb::object right_rows = summary_named(call_kw(empty.attr("merge"), nb::make_tuple(unmatched), kwargs));
    nb::list parts;
    parts.append(frame_rows);
    parts.append(import_attr("dask.dataframe", "from_pandas")(right_rows, "npartitions"_a = 1, "sort"_a = false));
    return import_attr("dask.dataframe", "concat")(parts);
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
    if (engine != Eng::dask) return summary_named(call_kw(df.attr("merge"), nb::make_tuple(right), kwargs));

    // pandas' merge coerces (or refuses) keys of two types only where both frames have rows; where one has
    // none it leaves the keys as they are. Dask's merge types its result from made-up rows on both sides and
    // merges each partition apart: it refused text or date keys beside numbers where one side had no rows,
    // and typed a categorical key as its values in some partitions only. Which side has rows is asked first:
    // one row of the frame (a small computation) and the right frame's length.
    bool right_in_memory = !truthy(import_attr("dask", "is_dask_collection")(right));
    nb::object rows;
    auto first_row = [&] {
        if (!rows.is_valid()) rows = df.attr("head")(1, "npartitions"_a = -1);
        return rows;
    };
    if (right_in_memory && !cross) {
        Py_ssize_t right_length = PyObject_Length(right.ptr());
        if (right_length < 0) throw nb::python_error();
        bool left_rows = PyObject_Length(first_row().ptr()) > 0;
        if (!left_rows || right_length == 0) {
            nb::object frame = nb::borrow(df);
            // Neither side with rows: pandas checks the keys' types. Where pandas does not infer strings, the
            // frame held as objects the texts Dask stores as pyarrow strings, and pandas merges object texts
            // beside numbers where it refuses strings: the key is read as that object column.
            if (!left_rows && right_length == 0 && contains(df.attr("columns"), left_on) &&
                dask_rows::arrow_texts_of_object(df[left_on].attr("dtype"))) {
                nb::dict as_objects;
                as_objects[left_on] = import_attr("builtins", "object");
                frame = df.attr("astype")(as_objects);
                rows = rows.attr("astype")(as_objects);
            }
            return one_side_without_rows(frame, step, rows, left_rows);
        }
    }
    nb::object left = nb::borrow(df), right_side = right;
    nb::dict key_types;
    if (right_in_memory && !cross)
        key_types = coerce_categorical_keys(left, right_side, left_on, right_on, suffix, [&]() -> nb::object {
            return summary_named(call_kw(df.attr("merge"), nb::make_tuple(right), kwargs)).attr("_meta");
        });
    nb::object joined;
    if (right_in_memory && how.equal(nb::str("outer")) && outer_merge_may_fail(df, right, left_on, right_on)) {
        // the frame's empty form, its key as coerced
        nb::dict key_type;
        key_type[left_on] = left.attr("dtypes")[left_on];
        nb::object empty = dask_rows::without_rows(first_row());
        joined = outer_as_left_and_unmatched(left, right_side, empty.attr("astype")(key_type), kwargs, left_on,
                                             right_on, summary_named);
    } else joined = summary_named(call_kw(left.attr("merge"), nb::make_tuple(right_side), kwargs));
    if (nb::len(key_types)) joined = joined.attr("astype")(key_types);
    nb::list starts = dask_rows::partition_starts(joined);
    nb::object meta = joined.attr("_meta");
    if (nb::cast<Py_ssize_t>(starts[nb::len(starts) - 1]) == 0) {
        // No rows: Dask types them from made-up rows, where keys of two types (bool or
        // category beside numbers) meet as object. pandas' types are those of its merge
        // of the frame's rows with the right frame: of none, or of rows no key matched,
        // of which one tells.
        nb::object right_rows = right_in_memory ? nb::borrow(right) : right.attr("_meta");
        meta = dask_rows::without_rows(
            summary_named(call_kw(first_row().attr("merge"), nb::make_tuple(right_rows), kwargs)));
    }
    // pandas numbers the merged rows from 0; Dask's merge numbers each partition from 0.
    joined = dask_rows::numbered_rows(joined, meta, starts);
    return joined;
}

}  // namespace nvx::wrangle
