// Step.get_friendly_name: the one-line description of a step that users read.
#include "preparation/steps/steps.hpp"

namespace nvx::steps {

namespace {

// The enumerators must keep the order of the name list in describe, since the switch reads the
// position of the matched name as a Kind: LOAD is 0 and TIME_SAMPLE is 21. A new kind goes into
// both at the same place.
enum Kind {
    LOAD,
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

// The str() forms of a list's elements, by index, joined with ", ".
nb::str joined(nb::handle items) {
    // Elements are read by integer index, so a list or tuple works while a set raises TypeError.
    // An empty list gives an empty text.
    Text t;
    const size_t n = nb::len(items);
    for (size_t i = 0; i < n; ++i) {
        t << str(items[nb::int_(i)]);
        if (i + 1 < n) t << ", ";
    }
    return t.done();
}

// An expression on one line: line feeds become blanks, outer white space goes.
nb::object one_line(nb::handle expression) {
    // Only line feeds are replaced, one blank for each, and strip touches just the ends: "a > 1\n
    // and b\n" becomes "a > 1  and b", with both inner blanks kept.
    return str(expression).attr(interned<"replace">())(interned<"\n">(), interned<" ">()).attr(interned<"strip">())();
}

// CODE_BLOCK holds base64 of UTF-8 text, for Python code and SQL alike. Text that does not decode
// raises, and get_friendly_name deals with the error.
nb::object decoded_code(nb::handle params) {
    nb::object raw = import_attr("base64", "b64decode")(get(params, "CODE_BLOCK"));
    return raw.attr("decode")("utf-8");
}

// Shortens a long query to its first and last 15 characters: up to 30 characters stay whole, while
// 31 or more become 15 + 5 + 15 = 35 with the " ... " between them.
nb::object sql_sample(nb::handle code) {
    nb::object sample = nb::borrow(code);
    if (nb::len(code) > 30) {
        Text t;
        t << str(code[nb::slice(nb::none(), nb::int_(15), nb::none())]) << " ... "
          << str(code[nb::slice(nb::int_(-15), nb::none(), nb::none())]);
        sample = t.done();
    }
    // Line feeds go only after the cut, so they count towards the 30 characters. They are removed,
    // not turned into blanks as one_line does.
    return sample.attr("replace")("\n", "");
}

// " for column(s): a, b" when the step names at least one column.
void column_part(Text& t, nb::handle params) {
    // A step without the key and one with an empty list both add nothing, so the sentence stays
    // complete without this part.
    if (!has(params, "COLUMN_LIST")) return;
    nb::object columns = get(params, "COLUMN_LIST");
    if (nb::len(columns) >= 1) t << " for column(s): " << joined(columns);
}

// Builds the text for one step from its type and parameters. It handles no errors itself: whatever
// a lookup or conversion raises goes up to get_friendly_name, and the half-built text is dropped.
nb::str describe(nb::handle type, nb::handle p) {
    int kind = match_type(type, {"LOAD",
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
    Text t;
    switch (kind) {
    case LOAD:
        // An inline CONN_CONF wins over CONN_CONF_FILE. It passes through the factory first,
        // because the description is read from a connection record's friendly_long_desc.
        if (has(p, "CONN_CONF")) {
            nb::object conf = global("ConnConfFactory").attr("create_or_get")(get(p, "CONN_CONF"));
            t << "Loading " << formatted(conf.attr("friendly_long_desc"));
        } else {
            t << "Loading using conn file " << formatted(get(p, "CONN_CONF_FILE"));
        }
        break;
    case SAVE:
        // The stored value must already be a configuration record here.
        if (has(p, "CONN_CONF")) t << "Saving " << formatted(get(p, "CONN_CONF").attr("friendly_long_desc"));
        else t << "Saving using conn file " << formatted(get(p, "CONN_CONF_FILE"));
        break;
    case JOIN: {
        // The technique is read last but written first: keys "id" and "cust_id" with technique
        // "left" give "left join id to cust_id".
        nb::object left = get(p, "LEFT_KEY_COLUMN_NAME"), right = get(p, "RIGHT_KEY_COLUMN_NAME"),
                   technique = get(p, "JOIN_TECHNIQUE");
        t << formatted(technique) << " join " << formatted(left) << " to " << formatted(right);
        break;
    }
    case DELETE_COLUMNS: {
        nb::object columns = get(p, "COLUMN_LIST");
        nb::str names = joined(columns);
        // The singular is for exactly one column; an empty list also takes the plural and ends
        // after "columns ".
        t << (nb::len(columns) == 1 ? "Delete column " : "Delete columns ") << names;
        break;
    }
    case RENAME_COLUMN: {
        nb::object from = get(p, "FROM_COLUMN_NAME"), to = get(p, "TO_COLUMN_NAME");
        t << "Rename column " << formatted(from) << " to " << formatted(to);
        break;
    }
    case RENAME_COLUMNS: {
        nb::object columns = get(p, "COLUMNS_DICT");
        // A dict's keys view cannot be indexed, so it is copied into a list. Dict order is kept:
        // {"a": "x", "b": "y"} gives "Rename columns a to x, b to y".
        nb::object keys = import_attr("builtins", "list")(columns.attr("keys")());
        t << "Rename columns ";
        const size_t n = nb::len(keys);
        for (size_t i = 0; i < n; ++i) {
            nb::object key = keys[nb::int_(i)];
            t << formatted(key) << " to " << formatted(columns[key]);
            if (i + 1 < n) t << ", ";
        }
        break;
    }
    case CHANGE_COLUMN_TYPE: {
        nb::object column = get(p, "COLUMN_NAME"), column_type = get(p, "COLUMN_TYPE");
        t << "Change column " << formatted(column) << " type to " << formatted(column_type);
        break;
    }
    case RUN_FILTER: t << "Filter with: " << one_line(get(p, "FILTER_EXPRESSION")); break;
    case RUN_FORMULA: {
        nb::object column = get(p, "NEW_COLUMN_NAME"), expression = get(p, "FORMULA_EXPRESSION");
        // Only the expression is put on one line; the column name is written as stored.
        t << "Formula: " << formatted(column) << "=" << one_line(expression);
        if (has(p, "FORMULA_RETURN_TYPE")) {
            nb::object return_type = get(p, "FORMULA_RETURN_TYPE");
            // An empty return type is shown as "auto". None is tested first because len(None)
            // would raise, and it is then formatted as it is.
            if (!return_type.is_none() && nb::len(return_type) == 0) return_type = nb::str("auto");
            t << " Return Type: " << formatted(return_type);
        }
        break;
    }
    case ONE_HOT: {
        nb::object column = get(p, "COLUMN_NAME"), prefix = get(p, "COLUMN_PREFIX");
        t << "One Hot Encoding for " << formatted(column) << " using prefix " << formatted(prefix);
        break;
    }
    case CATEGORICAL_MAP: {
        nb::object column = get(p, "COLUMN_NAME"), suffix = get(p, "COLUMN_SUFFIX");
        t << "Categorical Mapping for " << formatted(column) << " using suffix " << formatted(suffix);
        break;
    }
    case SPLIT_COLUMN: {
        nb::object column = get(p, "COLUMN_NAME"), separator = get(p, "SPLIT_USING");
        t << "Splitting column for " << formatted(column) << " using '" << formatted(separator) << "'";
        if (has(p, "NUMBER_OF_SPLITS")) {
            // Only a count above -1 is shown: 0 adds " number of splits: 0", while -1 adds
            // nothing.
            nb::object splits = get(p, "NUMBER_OF_SPLITS");
            // A Python comparison: a value that cannot be compared with a number fails.
            if (truthy(checked(PyObject_RichCompare(splits.ptr(), nb::int_(-1).ptr(), Py_GT))))
                t << " number of splits: " << formatted(splits);
        }
        break;
    }
    case HANDLE_MISSING:
        t << "Handling missing values with technique: " << formatted(get(p, "HANDLE_MISSING_TECHNIQUE"));
        // The columns come before the custom value, so the line reads technique, columns, then
        // value.
        column_part(t, p);
        if (has(p, "HANDLE_MISSING_CUSTOM_VALUE")) {
            nb::object value = get(p, "HANDLE_MISSING_CUSTOM_VALUE");
            // The length is taken of the value's text, not of the value: the number 0 has the text
            // "0" and is shown, and only an empty text is left out. Calling len on a number
            // directly would raise.
            if (nb::len(str(value)) != 0) t << " custom_value: " << formatted(value);
        }
        break;
    case NODE_HANDLE_MISSING_INFER:
        t << "Handling missing values using AI (infer)";
        column_part(t, p);
        break;
    case PREDICT_API:
        t << "Predicting using API";
        if (has(p, "PREDICT_API_URL")) t << " URL: " << formatted(get(p, "PREDICT_API_URL"));
        break;
    case NODE_PREDICT:
        t << "Predicting using AI/ML model ";
        // The two sources are tested independently and neither is required; with neither present
        // the line ends after "model ".
        if (has(p, "NODE_MODEL_MLFLOW_MODEL_URI")) t << str(get(p, "NODE_MODEL_MLFLOW_MODEL_URI"));
        if (has(p, "MODEL_CONF_FILE")) t << str(get(p, "MODEL_CONF_FILE"));
        break;
    case UPDATE_VALUES: {
        // All three values are fetched before any text is written.
        nb::object column = get(p, "COLUMN_NAME"), old_value = get(p, "OLD_VALUE"), new_value = get(p, "NEW_VALUE");
        t << "Update values " << formatted(column) << " from value: " << formatted(old_value)
          << " to value: " << formatted(new_value);
        break;
    }
    case RUN_CODE:
        // A snippet path wins over a code block, which is then not decoded at all.
        if (has(p, "SNIPPET_PATH")) {
            // The snippet library and util are loaded only when such a step is described.
            nb::object meta = import_attr("norvanecore.snippets_assist", "SnippetMeta");
            // The path goes through two static methods of SnippetMeta: "/lib/my_first_snippet.py"
            // gives "my_first_snippet", then "My first snippet". The file itself is not opened for
            // this.
            nb::object file_name = meta.attr("get_file_name")(get(p, "SNIPPET_PATH"));
            t << "Snippet: " << formatted(meta.attr("get_name_for_users")(file_name));
        } else {
            nb::object code = decoded_code(p);
            // Custom code has no file to be named after, so the name is taken from the decoded
            // code itself.
            nb::object name = import_attr("norvanecore.util", "CodeMetaUtil").attr("get_last_function_name")(code);
            t << "Run custom code " << formatted(name) << "()";
        }
        break;
    case RUN_SQL: t << "Run SQL Query (" << sql_sample(decoded_code(p)) << ")"; break;
    case SORT: {
        nb::object columns = get(p, "COLUMN_LIST");
        // A missing list is treated like an empty one, and an empty one means that every column
        // sorts ascending.
        nb::object ascending = has(p, "ASCENDING_LIST") ? get(p, "ASCENDING_LIST") : nb::object(nb::list());
        t << "Sort ";
        const size_t n = nb::len(columns);
        for (size_t i = 0; i < n; ++i) {
            nb::object index = nb::int_(i);
            // The empty test must come first, since indexing an empty list would raise. A list
            // that is not empty needs an entry for each column; columns a, b with [True, False]
            // give "Sort a Ascending, b Descending".
            bool up = nb::len(ascending) == 0 || truthy(ascending[index]);
            t << str(columns[index]) << (up ? " Ascending" : " Descending");
            if (i + 1 < n) t << ", ";
        }
        break;
    }
    case GROUP_BY: {
        nb::object columns = get(p, "COLUMN_LIST"), aggregations = get(p, "GROUP_BY_AGG_DICT");
        // Both containers are formatted as whole values, not element by element through joined.
        t << "Group by " << formatted(columns) << " and summarize using " << formatted(aggregations);
        break;
    }
    case TIME_SAMPLE: {
        nb::object date = get(p, "TIME_SAMPLE_DATE_COL"), summary = get(p, "TIME_SAMPLE_SUMMARY_COL"),
                   method = get(p, "TIME_SAMPLE_AGG_METHOD"), frequency = get(p, "TIME_SAMPLE_FREQUENCY");
        t << "Time interval for " << formatted(date) << " summarizing " << formatted(summary) << " wth "
          << formatted(method) << " by " << formatted(frequency) << " frequency";
        break;
    }
    // Reached when the type matches none of the names listed above; this is an ordinary result,
    // not an error.
    default: t << "Unknown step type";
    }
    return t.done();
}

}  // namespace

// Reading the two attributes is inside the try as well, so a step that fails to give its
// parameters is handled like one whose description fails. Only Python errors are caught.
nb::str get_friendly_name(nb::handle self) {
    try {
        return describe(self.attr(interned<"step_type">()), self.attr(interned<"step_params">()));
    } catch (nb::python_error& e) {
        // Must come before the fallback: errors it throws again reach the caller, and the rest are
        // reported below.
        rethrow_unless_ordinary(e);
        // A description must never stop the caller: fall back to the kind's name.
        Text line;
        // The cause goes to standard output, while the caller gets only the step type. A SORT step
        // with too few ascending flags, for example, raises IndexError in describe and ends here.
        line << "Could not get friendly name: " << str(e.value());
        print(Stream::out, {line.done()});
        return str(self.attr("step_type"));
    }
}

}  // namespace nvx::steps
