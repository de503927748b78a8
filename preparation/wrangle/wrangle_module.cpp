// wrangle: the step engine. WrangleC applies one Step to a frame of any of the
// five engines. The module body binds the names the members use (the same
// namespace later serves as the globals of users' code), then builds WrangleC
// with ClassBuilder, members in definition order. Loading creates no instance and
// imports none of the libraries that only some steps need (DuckDB, lz4, the
// snippet library are imported at their first step).
//
// Sources: this file places the members in the class's order and registers the
// classes; it calls into the other files, which never call back into it.
// core.cpp (the dispatcher, sampling, the engine of a frame and the helpers the
// step groups share), one file per step group (columns, filter, save_join,
// encode, missing, rows, custom_code, sql, model_api with compression.cpp for
// the prediction bodies, analysis for the worker-only questions), formula.cpp
// with the formula_*.cpp files (the formula step: its text, the twin check and
// the conversion, the compile gate, the row-wise and the column-wise runs;
// formula.cpp lists them, formula.hpp holds what they share).
//
// - Every step is a handful of frame-library calls made from C++ (drop, query,
//   merge, get_dummies, fillna, groupby().agg() ...), never a Python loop over
//   rows. Operations reach siblings and get_eng through the module global
//   WrangleC, and the dispatcher looks operations up on the instance, so
//   subclasses and patches take effect.
// - The engine is asked once per step; where an engine's library refuses the
//   common call, the step makes the call that engine takes (Dask's and Spark's
//   astype get the type alone, Spark's query gets Spark SQL).
// - A filter's tokens are checked before query runs: query would otherwise call
//   any method the text names and read the caller's variables through @.
// - A save writes through nvx::ReplacedFile, so a failed write keeps the old file.
// - User code runs for real: the builtin exec with the module's dict as globals
//   and {"__func_registry": [...]} as locals; the custom-code step wraps the whole
//   block into one function, so its imports and definitions see one another.
// - Prediction sends through nvx::http_send (CoreSpec's batch size, attempts and
//   time-out read at each call); chunks are cut by position as
//   numpy.array_split cuts; frames of other engines are refused before any
//   request.
#include "preparation/wrangle/wrangle.hpp"

namespace nvx::wrangle {

static void define_class(nb::module_& m) {
    ClassBuilder c(m, "WrangleC", nb::tuple(), nb::handle(),
                   "The step engine of data preparation: run_step(df, step) gives the frame a Step produces.\n\n"
                   "Built with no arguments; `arr_f` lists the formula functions (NVXFunction records, by name).\n"
                   "Steps whose type begins with \"NODE_\" run only on a worker.");
    // arr_f is declared only: every instance gets its own list.
    nb::dict annotations;
    annotations["arr_f"] = m.attr("List")[m.attr("NVXFunction")];
    c.attr("__annotations__", annotations)
        .attr("logger", m.attr("get_logger")(m.attr("Log").attr("CORE")))
        .attr("FORMULA_REGEX", nb::str("[A-Z]+[A-Z0-9\\.\\_]*\\("));

    c.method("__init__", &init)
        .staticmethod("get_eng", &get_eng, "df"_a.none(),
                      "Give the NVXEng of a data frame of any of the five engines (NVXEng.get_eng's answer).")
        .method("populate_arr_f", &populate_arr_f,
                "Refill `arr_f` with one NVXFunction per formula catalogue row, sorted by name.")
        .method("run_step", &run_step, "df"_a.none(), "step"_a.none(),
                "Apply `step` to the frame `df` and give the frame it produces.\n\n"
                "AssertionError for a step without a type or of a \"NODE_\" type (those run on a worker);\n"
                "AttributeError \"Unknown step ...\" for a type the engine does not handle.")
        .staticmethod("_step_delete_columns", &step_delete_columns, "df"_a.none(), "step"_a.none())
        .staticmethod("_step_rename_column", &step_rename_column, "df"_a.none(), "step"_a.none(),
                      "On Dask a column renamed onto an existing name beside a categorical column gives a frame "
                      "Dask cannot compute: its concatenation of the partitions reindexes the columns by name.")
        .staticmethod("_step_rename_columns", &step_rename_columns, "df"_a.none(), "step"_a.none())
        .staticmethod("_step_change_column_type", &step_change_column_type, "df"_a.none(), "step"_a.none())
        .staticmethod("_replace_str_index", &replace_str_index, "text"_a.none(), "index"_a.none() = 0,
                      "replacement"_a.none() = "")
        .staticmethod("_convert_filter_to_query", &convert_filter_to_query, "filter_str"_a.none(), "engine"_a.none())
        .staticmethod("_step_run_filter", &step_run_filter, "df"_a.none(), "step"_a.none())
        .staticmethod("_convert_to_pandas_function", &convert_to_pandas_function, "engine"_a.none(),
                      "row_count"_a.none(), "formula_str"_a.none(), "use_fast"_a.none() = false)
        .staticmethod("_all_f_has_fast", &all_f_has_fast, "formula_str"_a.none())
        .staticmethod("_replace_column_names_for_pandas", &replace_column_names_for_pandas, "formula_str"_a.none(),
                      "use_fast"_a.none() = false, "remove_col_names"_a.none() = false)
        .staticmethod("_replace_function_names", &replace_function_names, "engine"_a.none(), "row_count"_a.none(),
                      "formula_str"_a.none(), "use_fast"_a.none() = false)
        .staticmethod("_has_fast_f", &has_fast_f, "f_name"_a.none())
        .staticmethod("_find_f", &find_f, "f_name"_a.none())
        .staticmethod("_get_python_safe_name", &get_python_safe_name, "statement"_a.none())
        .staticmethod("_validate_eval", &validate_eval, "formula"_a.none())
        .staticmethod("_get_lambda_compiled", &get_lambda_compiled, "eval_statement"_a.none())
        .staticmethod("_step_run_formula", &step_run_formula, "df"_a.none(), "step"_a.none())
        .staticmethod("instant_eval", &instant_eval, "formula_statement"_a.none(), "df"_a.none(), "row_no"_a.none(),
                      "Give the value of a formula on row `row_no` of the pandas frame `df` (-1: the expression\n"
                      "evaluated without a row); raises what the formula raises.")
        .staticmethod("_get_spark_final_formula_name", &get_spark_final_formula_name, "new_column_name"_a.none())
        .staticmethod("_get_spark_eval", &get_spark_eval, "formula_str"_a.none())
        .staticmethod("_get_formula_col_args", &get_formula_col_args, "formula_str"_a.none())
        .staticmethod("_step_save", &step_save, "df"_a.none(), "step"_a.none())
        .staticmethod("_step_join", &step_join, "df"_a.none(), "step"_a.none(),
                      "On Dask the rows of a left or inner join keep the frame's order; the rows of a right or outer "
                      "join come in Dask's order (the same rows and values as pandas'), which only a full sort "
                      "would make pandas' order.")
        .staticmethod("_step_one_hot", &step_one_hot, "df"_a.none(), "step"_a.none())
        .staticmethod("_step_categorical_map", &step_categorical_map, "df"_a.none(), "step"_a.none())
        .staticmethod("_step_split_column", &step_split_column, "df"_a.none(), "step"_a.none())
        .staticmethod("_step_handle_missing", &step_handle_missing, "df"_a.none(), "step"_a.none(),
                      "On Dask \"polynomial\" fills a column in which nothing is missing or nothing is known, "
                      "and refuses fewer known points than a cubic needs or a text index as pandas does; values "
                      "missing between known ones are refused (NotImplementedError): the polynomial runs through "
                      "all of a column's points, which no partition holds.")
        .staticmethod("_step_node_handle_missing_infer", &step_node_handle_missing_infer, "df"_a.none(),
                      "step"_a.none())
        .staticmethod("_step_update_values", &step_update_values, "df"_a.none(), "step"_a.none())
        .staticmethod("remove_indents", &remove_indents, "code"_a.none(),
                      "Give `code` without the indentation it had inside a function or class, runnable as a\n"
                      "module-level block.")
        .staticmethod("_exec_code", &exec_code, "df"_a.none(), "code_block"_a.none(), "primary_function_name"_a.none())
        .staticmethod("get_custom_code_block", &get_custom_code_block, "step"_a.none(),
                      "Give the code a custom-code step holds (stored as base64 text), decoded and without its\n"
                      "indentation.")
        .staticmethod("_step_run_code", &step_run_code, "df"_a.none(), "step"_a.none())
        .method("_step_run_sql", &step_run_sql, "table__4__sql"_a.none(), "step"_a.none())
        .staticmethod("_step_sort", &step_sort, "df"_a.none(), "step"_a.none())
        .staticmethod("_step_group_by", &step_group_by, "df"_a.none(), "step"_a.none())
        .staticmethod("_step_time_sample", &step_time_sample, "df"_a.none(), "step"_a.none(),
                      "On Dask the rows are sorted by date (a full shuffle) before they are resampled, so an "
                      "aggregation that depends on row order (texts summed) meets a bucket's rows in that order.")
        .staticmethod("_step_predict_with_api", &step_predict_with_api, "df"_a.none(), "step"_a.none())
        .staticmethod("_compress_df", &compress_df, "compression_algo"_a.none(), "df_bytes"_a.none())
        .staticmethod("_decompress_df", &decompress_df, "compression_algo"_a.none(), "df_bytes"_a.none())
        .staticmethod("_get_custom_function_code", &get_custom_function_code, "custom_function"_a.none())
        .staticmethod("sample", &sample, "df"_a.none(), "sampling_method"_a.none() = "ALL",
                      "sample_size"_a.none() = 50000,
                      "Give a sample of `df`: its first (\"TOP\"), last (\"BOTTOM\") or random (\"RANDOM\")\n"
                      "`sample_size` rows, any case; the frame itself for \"ALL\", no method or no size.")
        .staticmethod("has_node_only_step", &has_node_only_step, "step_list"_a.none(),
                      "Tell whether a step of the list can run only on a worker (a \"NODE_\" type or flag, a join of\n"
                      "a connection other than in-memory, code or a snippet that declares it needs a worker).")
        .staticmethod("get_duplicate_snippets", &get_duplicate_snippets, "steps_list"_a.none(),
                      "Give the snippet names that occur under more than one snippet path among the list's steps.")
        .staticmethod("analyze_node_sync_steps", &analyze_node_sync_steps, "current_steps_list"_a.none(),
                      "new_steps_list"_a.none(),
                      "Compare a worksheet's applied steps with the list replacing them; give three flags: the new\n"
                      "list needs a worker, the steps still to run need one, the worksheet must rerun from its start.");

    // The row function of row-wise formula steps, picklable by its expression.
    ClassBuilder rows(m, "_FormulaRows");
    rows.method("__init__", &rows_init, "expression"_a.none())
        .method("__call__", &rows_call, "row"_a.none())
        .method("over_frame", &rows_over_frame, "frame"_a.none())
        .method("__reduce__", &rows_reduce);

    // What column-wise steps and twins on Dask map over the partitions to lay
    // an in-memory column on a Dask frame's rows by position.
    ClassBuilder by_position(m, "_RowsByPosition");
    by_position.method("__init__", &by_position_init, "values"_a.none(), "starts"_a.none())
        .method("__call__", &by_position_call, "part"_a.none(), "partition_info"_a.none() = nb::none())
        .method("__reduce__", &by_position_reduce);

    // What the encoding steps on Dask map over the partitions: the pandas form of
    // the step on each partition, given the columns of the whole frame.
    ClassBuilder by_partition(m, "_StepByPartition");
    by_partition
        .method("__init__", &by_partition_init, "operation"_a.none(), "step"_a.none(), "meta"_a.none(),
                "fill_value"_a.none())
        .method("__call__", &by_partition_call, "part"_a.none())
        .method("__reduce__", &by_partition_reduce);
}

}  // namespace nvx::wrangle

NVX_MODULE(wrangle, m) {
    using namespace nvx::wrangle;
    m.attr("base64") = nvx::import_module("base64");
    m.attr("os") = nvx::import_module("os");
    m.attr("sys") = nvx::import_module("sys");
    nvx::from_import(m, "datetime", {"datetime"});
    nvx::from_import(m, "io", {"BytesIO"});
    nvx::from_import(m, "typing", {"List", "Tuple", "Optional", "cast", "Any"});
    m.attr("ast") = nvx::import_module("ast");
    m.attr("pd") = nvx::import_module("pandas");
    nvx::from_import(m, "norvanecore.api_base", {"ConnConfFactory", "InMemoryConnConf", "LocalDatasetConnConf"});
    nvx::from_import(m, "norvanecore.core_settings", {"core_settings_glbl"});
    nvx::from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});
    nvx::from_import(m, "norvanecore.core_spec", {"NVXFunction", "NVXEng", "CoreSpec"});
    nvx::from_import(m, "norvanecore.wrangle2", {"WrangleC2"});
    nvx::from_import(m, "norvanecore.engine_assist", {"AllEngineTypes"});
    nvx::from_import(m, "norvanecore.steps", {"Step", "StepType", "StepParam"});
    nvx::from_import(m, "norvanecore.uncompiled", {"SQLHelper"});
    nvx::from_import(m, "norvanecore.util", {"SQLUtil", "CodeMetaUtil"});
    define_class(m);
    keep_own_steps(m.attr("WrangleC"));
}
