// SQL step: the query is decoded, its table name prepared by the package's
// SQL utility and run over the frame with DuckDB, loaded at the first SQL step.
#include "preparation/wrangle/wrangle.hpp"

namespace nvx::wrangle {

nb::object step_run_sql(nb::handle /*self*/, nb::handle table__4__sql, nb::handle step) {
    nb::object code_block = str(param<"CODE_BLOCK">(step));
    nb::object table_name = str(param<"TABLE_NAME">(step));
    nb::object sql = global("base64").attr("b64decode")(code_block).attr("decode")("utf-8");
    sql = global("SQLUtil").attr("prepare_sql_table_name")("sql"_a = sql, "table_name"_a = table_name);
    nb::object query = import_attr("duckdb", "query");
    return global("SQLHelper").attr("run_sql")("query"_a = query, "table__4__sql"_a = table__4__sql, "sql"_a = sql);
}

}  // namespace nvx::wrangle
