// SQL step: the query is decoded, its table name prepared by the package's
// SQL utility and run over the frame with DuckDB, loaded at the first SQL step.
#include "preparation/wrangle/wrangle.hpp"

namespace nvx::wrangle {

// DuckDB reads no Dask frame, but it reads a stream of Arrow batches as it runs
// the query: one batch per partition, each partition computed when DuckDB asks
// for it, so the frame is never in memory at once.
static nb::object partition_stream(nb::handle frame) {
    nb::object pa = import_module("pyarrow");
    nb::object schema = pa.attr("Schema").attr("from_pandas")(frame.attr("_meta"), "preserve_index"_a = false);
    // Zoned times in microseconds, as DuckDB reads them from a pandas frame (in
    // nanoseconds it takes them for times without a zone).
    nb::object types = pa.attr("types");
    const Py_ssize_t width = nb::len(nb::object(schema.attr("names")));
    for (Py_ssize_t i = 0; i < width; ++i) {
        nb::object field = schema.attr("field")(i);
        nb::object type = field.attr("type");
        if (truthy(types.attr("is_timestamp")(type)) && !type.attr("tz").is_none())
            schema =
                schema.attr("set")(i, field.attr("with_type")(pa.attr("timestamp")("us", "tz"_a = type.attr("tz"))));
    }
    nb::object computed =
        import_attr("builtins", "map")(import_attr("operator", "methodcaller")("compute"), frame.attr("to_delayed")());
    // Table.from_pandas takes safe=False (RecordBatch.from_pandas does not):
    // nanoseconds are cut to microseconds as DuckDB cuts them from a pandas frame.
    nb::object to_table = import_attr("functools", "partial")(pa.attr("Table").attr("from_pandas"), "schema"_a = schema,
                                                              "preserve_index"_a = false, "safe"_a = false);
    nb::object tables = import_attr("builtins", "map")(to_table, computed);
    nb::object batches = import_attr("itertools", "chain")
                             .attr("from_iterable")(import_attr("builtins", "map")(
                                 import_attr("operator", "methodcaller")("to_batches"), tables));
    return pa.attr("RecordBatchReader").attr("from_batches")(schema, batches);
}

nb::object step_run_sql(nb::handle /*self*/, nb::handle table__4__sql, nb::handle step) {
    nb::object code_block = str(param<"CODE_BLOCK">(step));
    nb::object table_name = str(param<"TABLE_NAME">(step));
    nb::object sql = global("base64").attr("b64decode")(code_block).attr("decode")("utf-8");
    sql = global("SQLUtil").attr("prepare_sql_table_name")("sql"_a = sql, "table_name"_a = table_name);
    nb::object query = import_attr("duckdb", "query");
    // Only a Dask frame of pandas partitions is streamed; anything else goes to DuckDB as it is.
    nb::object dask = loaded_module("dask");
    const bool lazy = dask.is_valid() && truthy(dask.attr("is_dask_collection")(table__4__sql)) &&
                      is_instance(getattr_or(table__4__sql, "_meta", nb::none()), import_attr("pandas", "DataFrame"));
    nb::object table = lazy ? partition_stream(table__4__sql) : nb::borrow(table__4__sql);
    return global("SQLHelper").attr("run_sql")("query"_a = query, "table__4__sql"_a = table, "sql"_a = sql);
}

}  // namespace nvx::wrangle
