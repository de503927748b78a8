// StepType and StepParam: text enumerations whose members equal their names.
#include "preparation/steps/steps.hpp"

namespace nvx::steps {

// Builds the two vocabularies that the rest of the module looks up by name at call time: the step
// rules compare a step's type with members of StepType and search its parameters for members of
// StepParam. Both enumerations pass through this helper, so they treat text alike. The module
// defines them before Step, whose methods rely on finding them among the module's globals.
static void add_text_behaviour(EnumBuilder& e) { e.upper_text_form().from_value_any_case(); }

// Other code names these members in C string literals, which the compiler cannot check against the
// lists below. A member renamed here has to be renamed there too, or the look-up fails only when
// that code runs.
void define_vocabularies(nb::module_& m) {
    // The order need not follow that of the validation rules, which match by member: SAVE is
    // second here and third there. The prefix does matter, since will_run_on_node sets the step's
    // flag for a text beginning with "NODE_": NODE_PREDICT sets it, PREDICT_API leaves it as it
    // was.
    EnumBuilder types(m, "StepType", EnumBase::str,
                      {"LOAD",
                       "SAVE",
                       "JOIN",
                       "DELETE_COLUMNS",
                       "RENAME_COLUMN",
                       "RENAME_COLUMNS",
                       "CHANGE_COLUMN_TYPE",
                       "RUN_FILTER",
                       "RUN_FORMULA",
                       "ONE_HOT",
                       "CATEGORICAL_MAP",
                       "SPLIT_COLUMN",
                       "HANDLE_MISSING",
                       "UPDATE_VALUES",
                       "RUN_CODE",
                       "SORT",
                       "GROUP_BY",
                       "TIME_SAMPLE",
                       "PREDICT_API",
                       "RUN_SQL",
                       "NODE_HANDLE_MISSING_INFER",
                       "NODE_PREDICT",
                       "NODE_MODEL_BUILD",
                       "NODE_RUN_SQL"});
    add_text_behaviour(types);
    types.attr("__doc__",
               nb::str("The kinds of data-preparation step. Each member is the text of its name (it equals and hashes\n"
                       "as that text); the kinds whose text begins with \"NODE_\" run only on a worker."));
    // Both sides are turned into text first, so the member and the plain "LOAD" compare alike.
    // None is let through to the body, where it becomes the text "None" and gives False; "load"
    // gives False as well.
    types.staticmethod(
        "is_load_step", [](nb::handle type) { return str(type).equal(str(step_type("LOAD"))); }, "step_type"_a.none(),
        "Tell whether `step_type` (a member or its text, case kept) is the load step; False for anything else.");

    // Being listed here makes a key available to look-ups but does not tie it to a step type; the
    // rules in validate_step do that. A key no rule names still adds to the count: a LOAD step
    // with CONN_CONF, COMPRESSION_ALGO and DF_DTYPE_DICT has 3 parameters and just fits its limit
    // of 3.
    EnumBuilder params(m, "StepParam", EnumBase::str,
                       {"CONN_CONF",
                        "CONN_CONF_FILE",
                        "NODE_ENG_CONF",
                        "COLUMN_NAME",
                        "NEW_COLUMN_NAME",
                        "COLUMN_LIST",
                        "MODEL_COLUMN_LIST",
                        "FROM_COLUMN_NAME",
                        "TO_COLUMN_NAME",
                        "COLUMNS_DICT",
                        "COLUMN_TYPE",
                        "FILTER_EXPRESSION",
                        "FORMULA_EXPRESSION",
                        "FORMULA_RETURN_TYPE",
                        "COLUMN_PREFIX",
                        "COLUMN_SUFFIX",
                        "SPLIT_USING",
                        "NUMBER_OF_SPLITS",
                        "HANDLE_MISSING_TECHNIQUE",
                        "HANDLE_MISSING_CUSTOM_VALUE",
                        "OLD_VALUE",
                        "NEW_VALUE",
                        "CODE_BLOCK",
                        "TABLE_NAME",
                        "COMPRESSION_ALGO",
                        "DF_DTYPE_DICT",
                        "ASCENDING_LIST",
                        "GROUP_BY_AGG_DICT",
                        "SNIPPET_PATH",
                        "SNIPPET_PARAMS",
                        "TIME_SAMPLE_DATE_COL",
                        "TIME_SAMPLE_SUMMARY_COL",
                        "TIME_SAMPLE_AGG_METHOD",
                        "TIME_SAMPLE_FREQUENCY",
                        "PREDICT_API_URL",
                        "PREDICT_API_TOKEN",
                        "PREDICT_API_BATCH_SIZE",
                        "PREDICT_API_MODEL_ID",
                        "PREDICT_API_GROUND_TRUTH_COL",
                        "LEFT_KEY_COLUMN_NAME",
                        "RIGHT_WS_UUID",
                        "RIGHT_WS_NAME",
                        "RIGHT_KEY_COLUMN_NAME",
                        "JOIN_TECHNIQUE",
                        "JOIN_SUFFIX_FOR_OVERLAP",
                        "JOIN_SUMMARY_COLUMN",
                        "NODE_MODEL_MLFLOW_MODEL_URI",
                        "MODEL_CONF",
                        "MODEL_CONF_FILE",
                        "MODEL_FORECAST_HORIZON",
                        "MODEL_PROBLEM_TYPE"});
    add_text_behaviour(params);
    params.attr("__doc__",
                nb::str("The keys of a step's parameter dictionary. Each member is the text of its name, so a\n"
                        "dictionary keyed by the plain texts answers look-ups by the members, and the reverse."));
}

}  // namespace nvx::steps
