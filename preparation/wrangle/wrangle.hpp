// wrangle: the step engine WrangleC. Shared declarations of the module's
// source files: each file holds the operations of one group of step types.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::wrangle {

// The module; imported names and WrangleC itself are read from it at call
// time, as the globals of a Python function are.

// step.step_params[StepParam.<Key>]: a missing key raises the mapping's KeyError.
// The names are interned once: every step reads its parameters so.
template <Lit Key>
nb::object param(nb::handle step) {
    nb::object params = step.attr(interned<"step_params">());
    return params[global("StepParam").attr(interned<Key>())];
}
// StepParam.<Key> in step.step_params
template <Lit Key>
bool has_param(nb::handle step) {
    return contains(step.attr(interned<"step_params">()), global("StepParam").attr(interned<Key>()));
}
// step.step_params[StepParam.<Key>] when present, else the fallback.
template <Lit Key>
nb::object param_or(nb::handle step, nb::handle fallback) {
    if (has_param<Key>(step)) return param<Key>(step);
    return nb::borrow(fallback);
}

// The engine of a frame, from WrangleC.get_eng (so a subclass's or a patched
// get_eng is the one asked), told apart by equality with the NVXEng members
// (core.cpp, with call_kw).
enum class Eng { pandas, dask, rapids, rapids_dask, spark, other };
Eng engine_of(nb::handle df);
// The same for an engine already asked for.
Eng engine_kind(nb::handle engine);
inline bool is_dask_kind(Eng e) { return e == Eng::dask || e == Eng::rapids_dask; }
inline bool is_rapids_kind(Eng e) { return e == Eng::rapids || e == Eng::rapids_dask; }

// f(*args, **kwargs) with keyword arguments from a dict built by the caller.
nb::object call_kw(nb::handle f, nb::tuple args, nb::dict kwargs);

// The members, in the groups of the source files; the class lists them in its
// own order (wrangle_module.cpp).
nb::object init(nb::handle self);
nb::object get_eng(nb::handle df);
nb::object populate_arr_f(nb::handle self);
nb::object run_step(nb::handle self, nb::handle df, nb::handle step);
nb::object sample(nb::handle df, nb::handle sampling_method, nb::handle sample_size);

nb::object step_delete_columns(nb::handle df, nb::handle step);
nb::object step_rename_column(nb::handle df, nb::handle step);
nb::object step_rename_columns(nb::handle df, nb::handle step);
nb::object step_change_column_type(nb::handle df, nb::handle step);

nb::object replace_str_index(nb::handle text, nb::handle index, nb::handle replacement);
nb::object convert_filter_to_query(nb::handle filter_str, nb::handle engine);
nb::object step_run_filter(nb::handle df, nb::handle step);

nb::object step_save(nb::handle df, nb::handle step);
nb::object step_join(nb::handle df, nb::handle step);

nb::object step_one_hot(nb::handle df, nb::handle step);
nb::object step_categorical_map(nb::handle df, nb::handle step);
nb::object step_split_column(nb::handle df, nb::handle step);

nb::object by_partition_init(nb::handle self, nb::handle operation, nb::handle step, nb::handle meta,
                             nb::handle fill_value);
nb::object by_partition_call(nb::handle self, nb::handle part);
nb::object by_partition_reduce(nb::handle self);

nb::object step_handle_missing(nb::handle df, nb::handle step);
nb::object step_node_handle_missing_infer(nb::handle df, nb::handle step);
nb::object step_update_values(nb::handle df, nb::handle step);

// formula.cpp and the formula_*.cpp files: the formula step
nb::object step_run_formula(nb::handle df, nb::handle step);
nb::object instant_eval(nb::handle formula_statement, nb::handle df, nb::handle row_no);
nb::object replace_column_names_for_pandas(nb::handle formula_str, nb::handle use_fast_arg, nb::handle remove_arg);
nb::object replace_function_names(nb::handle engine, nb::handle row_count, nb::handle formula_str,
                                  nb::handle use_fast_arg);
nb::object get_python_safe_name(nb::handle statement);
nb::object validate_eval(nb::handle formula);
nb::object get_spark_final_formula_name(nb::handle new_column_name);
nb::object get_spark_eval(nb::handle formula_str);
nb::object get_formula_col_args(nb::handle formula_str);
nb::object has_fast_f(nb::handle f_name);
nb::object find_f(nb::handle f_name);
nb::object all_f_has_fast(nb::handle formula_str);
// Keeps the class's own rewriting and look-up steps and the record type, so
// the conversion and the twin check know when they are still the class's.
void keep_own_steps(nb::handle cls);
nb::object convert_to_pandas_function(nb::handle engine, nb::handle row_count, nb::handle formula_str,
                                      nb::handle use_fast);
nb::object get_lambda_compiled(nb::handle eval_statement);
nb::object rows_init(nb::handle self, nb::handle expression);
nb::object rows_call(nb::handle self, nb::handle row);
nb::object rows_over_frame(nb::handle self, nb::handle frame);
nb::object rows_reduce(nb::handle self);
nb::object by_position_init(nb::handle self, nb::handle values, nb::handle starts);
nb::object by_position_call(nb::handle self, nb::handle part, nb::handle partition_info);
nb::object by_position_reduce(nb::handle self);

nb::object remove_indents(nb::handle code);
nb::object exec_code(nb::handle df, nb::handle code_block, nb::handle primary_function_name);
nb::object get_custom_code_block(nb::handle step);
nb::object step_run_code(nb::handle df, nb::handle step);
nb::object get_custom_function_code(nb::handle custom_function);
nb::object step_run_sql(nb::handle self, nb::handle table__4__sql, nb::handle step);

nb::object step_predict_with_api(nb::handle df, nb::handle step);
nb::object compress_df(nb::handle compression_algo, nb::handle df_bytes);
nb::object decompress_df(nb::handle compression_algo, nb::handle df_bytes);

nb::object has_node_only_step(nb::handle step_list);
nb::object get_duplicate_snippets(nb::handle steps_list);
nb::object analyze_node_sync_steps(nb::handle current_steps_list, nb::handle new_steps_list);

nb::object step_sort(nb::handle df, nb::handle step);
nb::object step_group_by(nb::handle df, nb::handle step);
nb::object step_time_sample(nb::handle df, nb::handle step);

}  // namespace nvx::wrangle
