// Step.validate_step: which keys a step's parameters hold and how many, per
// step type. Each rule is a list of assertions, skipped under `python -O`.
#include "preparation/steps/steps.hpp"

namespace nvx::steps {

namespace {

// The step types that have a rule, in the order they are tried.
enum Rule {
    // The position of each name is what counts: validate_step takes the index match_type returns
    // from its own list of names and hands it to the switch in apply as a Rule. Both lists must
    // therefore keep the same order; SAVE, for instance, is 2 in each. A new rule needs the same
    // place in both lists, and a case in apply.
    LOAD,
    NODE_MODEL_BUILD,
    SAVE,
    JOIN,
    DELETE_COLUMNS,
    RENAME_COLUMN,
    RENAME_COLUMNS,
    CHANGE_COLUMN_TYPE,
    RUN_FILTER,
    RUN_FORMULA,
    ONE_HOT,
    CATEGORICAL_MAP,
    SPLIT_COLUMN,
    HANDLE_MISSING,
    NODE_HANDLE_MISSING_INFER,
    PREDICT_API,
    NODE_PREDICT,
    UPDATE_VALUES,
    RUN_CODE,
    RUN_SQL,
    SORT,
    GROUP_BY,
    TIME_SAMPLE
};

// Each check is an assert: under -O it evaluates nothing, its condition included.
class Checks {
public:
    Checks(nb::handle type, nb::handle params, Py_ssize_t count) : type_(type), params_(params), count_(count) {}

    Py_ssize_t count() const { return count_; }
    // The qualifier is needed because this member hides the free function of the same name.
    bool has(const char* key) const { return steps::has(params_, key); }

    void key(const char* key) const {
        check_that([&] { return has(key); }, std::string("Step parameter ") + key + " is missing");
    }
    // assert `then` in params, when `when` is (the `if` runs only with the assert).
    void key_if(const char* when, const char* then) const {
        // An implication: without `when` it holds, whatever else is there. With SNIPPET_PATH and
        // SNIPPET_PARAMS, a path alone fails, while parameters alone pass.
        check_that([&] { return !has(when) || has(then); }, std::string("Step parameter ") + then + " is missing");
    }
    void either(const char* first, const char* second) const {
        // Holding both keys passes here too; the count that follows decides whether both are
        // allowed. CONN_CONF with CONN_CONF_FILE makes 2, which LOAD accepts (at most 3) and SAVE
        // refuses (exactly 1).
        check_that([&] { return has(first) || has(second); },
                   std::string("Must have step parameter ") + first + " or " + second);
    }
    // "<type> step expects <expects><count>" unless ok.
    void count_is(bool ok, const char* expects) const {
        // The caller has already worked out `ok`, a mere comparison of integers. The message is a
        // function as well, since it has to convert the type's text; a SAVE step with two keys
        // gives "SAVE step expects 1 parameter(s), got 2".
        check_that([&] { return ok; },
                   [&] { return text(utf8(type_) + " step expects " + expects + std::to_string(count_)); });
    }
    template <class F>
    void ensure(F&& ok, const char* message) const {
        // Handed on uncalled, so that the look-ups inside the caller's lambda stay part of the
        // assertion.
        check_that(ok, message);
    }

private:
    // Borrowed, without a reference of their own: the objects must outlive the Checks, as the
    // locals of validate_step do.
    nb::handle type_, params_;
    Py_ssize_t count_;
};

// Required keys are tested before the count, so a step with one key missing and one surplus
// reports the missing one by name. The key checks alone never notice a surplus key; the count does
// that, and where it equals the number of required keys it leaves no room for others.
void apply(int rule, const Checks& c) {
    const Py_ssize_t n = c.count();
    switch (rule) {
    case LOAD:
        c.either("CONN_CONF", "CONN_CONF_FILE");
        c.count_is(n <= 3, "3 or less, got ");
        break;
    case NODE_MODEL_BUILD:
        c.either("MODEL_CONF", "MODEL_CONF_FILE");
        c.count_is(n == 1, "1 parameter(s), got ");
        break;
    case SAVE:
        c.either("CONN_CONF", "CONN_CONF_FILE");
        c.count_is(n == 1, "1 parameter(s), got ");
        break;
    case JOIN:
        c.either("CONN_CONF", "CONN_CONF_FILE");
        for (const char* k : {"LEFT_KEY_COLUMN_NAME", "RIGHT_KEY_COLUMN_NAME", "JOIN_TECHNIQUE",
                              "JOIN_SUFFIX_FOR_OVERLAP", "JOIN_SUMMARY_COLUMN"})
            c.key(k);
        // Six is the five keys above plus one connection key. Both connection keys and those five
        // make 7, which passes this line but fails the next check unless one of its three optional
        // keys is there.
        c.count_is(n >= 6 && n <= 9, "6 to 9 parameters, got ");
        if (n > 6)
            c.ensure([&] { return c.has("NODE_ENG_CONF") || c.has("RIGHT_WS_UUID") || c.has("RIGHT_WS_NAME"); },
                     "Optional parameter(s) can only be NODE_ENG_CONF, RIGHT_WS_UUID or RIGHT_WS_NAME");
        break;
    case DELETE_COLUMNS:
        c.key("COLUMN_LIST");
        c.count_is(n == 1, "1 parameter(s), got ");
        break;
    case RENAME_COLUMN:
        c.key("FROM_COLUMN_NAME");
        c.key("TO_COLUMN_NAME");
        c.count_is(n == 2, "2 parameters, got ");
        break;
    case RENAME_COLUMNS:
        c.key("COLUMNS_DICT");
        c.count_is(n == 1, "1 parameters, got ");
        break;
    case CHANGE_COLUMN_TYPE:
        c.key("COLUMN_NAME");
        c.key("COLUMN_TYPE");
        c.count_is(n == 2, "2 parameters, got ");
        break;
    case RUN_FILTER:
        c.key("FILTER_EXPRESSION");
        c.count_is(n == 1, "1 parameter, got ");
        break;
    case RUN_FORMULA:
        c.key("NEW_COLUMN_NAME");
        c.key("FORMULA_EXPRESSION");
        c.count_is(n <= 4, "4 or less parameters, got ");
        break;
    case ONE_HOT:
        c.key("COLUMN_NAME");
        c.key("COLUMN_PREFIX");
        c.count_is(n == 2, "2 parameters, got ");
        break;
    case CATEGORICAL_MAP:
        c.key("COLUMN_NAME");
        c.key("COLUMN_SUFFIX");
        c.count_is(n == 2, "2 parameters, got ");
        break;
    case SPLIT_COLUMN:
        c.key("COLUMN_NAME");
        c.key("SPLIT_USING");
        c.count_is(n <= 3, "3 or less parameters, got ");
        // Both required keys are known to be present by now, so a count of 3 means exactly one
        // further key, and this test pins down which. SORT does the same with its second key.
        if (n == 3) c.ensure([&] { return c.has("NUMBER_OF_SPLITS"); }, "3rd step parameter can be NUMBER_OF_SPLITS");
        break;
    case HANDLE_MISSING:
        c.key("HANDLE_MISSING_TECHNIQUE");
        c.count_is(n <= 3, "3 or less parameters, got ");
        if (n >= 2)
            c.ensure([&] { return c.has("COLUMN_LIST") || c.has("HANDLE_MISSING_CUSTOM_VALUE"); },
                     "2nd or 3rd parameters need to be COLUMN_LIST or HANDLE_MISSING_CUSTOM_VALUE");
        break;
    case NODE_HANDLE_MISSING_INFER:
        // No key is required by name, so an empty dictionary is valid for this type.
        c.count_is(n <= 2, "2 or less parameters, got ");
        if (n == 2)
            c.ensure([&] { return c.has("COLUMN_LIST"); },
                     "2nd parameters need to be COLUMN_LIST, or there shouldn't be a 2nd parameter to apply "
                     "to all columns");
        break;
    case PREDICT_API:
        c.key("PREDICT_API_URL");
        c.key("PREDICT_API_TOKEN");
        // No count is checked for this type or for NODE_PREDICT, so further keys are accepted
        // beside the required ones.
        break;
    case NODE_PREDICT:
        c.key("NEW_COLUMN_NAME");
        c.key("COLUMN_LIST");
        break;
    case UPDATE_VALUES:
        c.key("COLUMN_NAME");
        c.key("OLD_VALUE");
        c.key("NEW_VALUE");
        c.count_is(n == 3, "3 parameters, got ");
        break;
    case RUN_CODE:
        c.key("CODE_BLOCK");
        c.key_if("SNIPPET_PATH", "SNIPPET_PARAMS");
        // CODE_BLOCK already guarantees the lower bound. With both snippet keys the count is 3,
        // which leaves room for two more.
        c.count_is(n >= 1 && n <= 5, "1 to 5 parameters, got ");
        break;
    case RUN_SQL:
        c.key("CODE_BLOCK");
        c.key("TABLE_NAME");
        c.count_is(n == 2, "2 parameters, got ");
        break;
    case SORT:
        c.key("COLUMN_LIST");
        c.count_is(n <= 2, "2 or less parameters, got ");
        if (n == 2) c.ensure([&] { return c.has("ASCENDING_LIST"); }, "Second parameter can only be ASCENDING_LIST");
        break;
    case GROUP_BY:
        c.key("COLUMN_LIST");
        c.key("GROUP_BY_AGG_DICT");
        c.count_is(n == 2, "2 parameters, got ");
        break;
    case TIME_SAMPLE:
        for (const char* k :
             {"TIME_SAMPLE_DATE_COL", "TIME_SAMPLE_SUMMARY_COL", "TIME_SAMPLE_AGG_METHOD", "TIME_SAMPLE_FREQUENCY"})
            c.key(k);
        c.count_is(n == 4, "4 parameters, got ");
        break;
    }
}

}  // namespace

// Reads the fields afresh at each call, so it can be run again after the dictionary has been
// changed. The constructor calls it only when given a type, which lets create_from_dict start from
// an empty Step, fill in its fields and then validate.
void validate_step(nb::handle self) {
    nb::object params = self.attr("step_params");
    // Counted before anything else, whatever the switch: parameters that are
    // not a mapping fail here with the interpreter's own error.
    const Py_ssize_t count = nb::len(params.attr("keys")());
    nb::object type = self.attr("step_type");
    // Keep this in step with Rule, since only the index is passed on. A type equal to none of
    // these, None included, gives -1.
    int rule = match_type(type, {"LOAD",
                                 "NODE_MODEL_BUILD",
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
                                 "NODE_HANDLE_MISSING_INFER",
                                 "PREDICT_API",
                                 "NODE_PREDICT",
                                 "UPDATE_VALUES",
                                 "RUN_CODE",
                                 "RUN_SQL",
                                 "SORT",
                                 "GROUP_BY",
                                 "TIME_SAMPLE"});
    // A plain raise and not an assertion, so an unknown type is refused under `python -O` too.
    if (rule < 0) {
        // Put together as Python text: a type text that UTF-8 cannot carry (a
        // lone surrogate) still gets this error, not an encoding failure.
        Text message;
        message << "Unknown step type " << str(type);
        raise_text(PyExc_AttributeError, message.done());
    }
    apply(rule, Checks(type, params, count));
}

}  // namespace nvx::steps
