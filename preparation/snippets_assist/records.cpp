// SnippetParamTypes, SnippetParam and SnippetMeta: the parameter types and the
// records of one snippet parameter and of one snippet file.
#include "preparation/snippets_assist/snippets_assist.hpp"

#include "nvx/documented.hpp"

namespace nvx::snippets_assist {

// --- SnippetParamTypes -----------------------------------------------------------

static nb::object param_type_values(nb::handle cls) {
    nb::list out;  // a new list per call: callers may change it
    // Iterating the enum class gives its members in definition order, so the list starts "int",
    // "str" and ends "object".
    for (nb::handle member : cls) out.append(member.attr("value"));
    return out;
}

// --- SnippetParam ----------------------------------------------------------------

static void param_init(nb::handle self, nb::handle name, nb::handle optional, nb::handle param_type, nb::handle is_list,
                       nb::handle default_value, nb::handle enum_values, nb::handle docs) {
    // The values are stored as given, with no check or conversion. The column properties are
    // worked out from these attributes at each read, so a later change of name or param_type shows
    // in them at once.
    nb::setattr(self, "name", name);
    nb::setattr(self, "optional", optional);
    nb::setattr(self, "param_type", param_type);
    nb::setattr(self, "is_list", is_list);
    nb::setattr(self, "default_value", default_value);
    nb::setattr(self, "enum_values", enum_values);
    nb::setattr(self, "docs", docs);
}

// The words a column parameter's name may end in, and the column type each names.
static const std::pair<const char*, const char*> kColumnTypeWords[] = {
    {"number", "number"},   {"numeric", "number"}, {"float", "number"}, {"int", "integer"},
    {"integer", "integer"}, {"str", "text"},       {"string", "text"},  {"text", "text"},
    {"date", "datetime"},   {"time", "datetime"},  {"bool", "boolean"}, {"boolean", "boolean"}};

// The call goes to Python's str.endswith, so the test respects case and the value needs that
// method: a name of None raises AttributeError.
static bool ends_with(nb::handle text, const char* ending) { return truthy(text.attr("endswith")(ending)); }

// Both conditions must hold: an "int" parameter named "price_col" is no column, nor is a "str" one
// named "price". The two endings need separate tests because "_col_list" does not itself end in
// "_col". The is_list flag plays no part here.
static bool param_is_column(nb::handle self) {
    nb::object type = self.attr("param_type");
    if (type.is_none() || !type.equal(nb::str("str"))) return false;
    nb::object name = self.attr("name");
    return ends_with(name, "_col") || ends_with(name, "_col_list");
}

// (matched, name with the type word replaced by its column type, column type).
static nb::object col_name_and_type(nb::handle col_name, nb::handle suffix, nb::handle col_type) {
    // The underscore makes the suffix a whole word: with "int", "row_int" matches but "print" does
    // not.
    nb::str ending = (Text() << "_" << suffix).done();
    if (truthy(col_name.attr("endswith")(ending))) {
        // For "price_float" and "float" the ending "_float" has 6 characters, so the first 11 - 6
        // = 5 stay, and with the type "number" the name becomes "price number".
        nb::object stem = slice(col_name, 0, nb::len(col_name) - nb::len(ending));
        return nb::make_tuple(true, (Text() << stem << " " << col_type).done(), col_type);
    }
    // The name may consist of the type word alone: "date" with type "datetime" gives (true,
    // "datetime", "datetime").
    if (col_name.equal(suffix)) return nb::make_tuple(true, col_type, col_type);
    // A miss hands the name back unchanged, so the caller can pass the result straight on to the
    // next word.
    return nb::make_tuple(false, col_name, nb::none());
}

// Gives the pair (name without its endings, column type) that user_friendly_column_name and
// actual_column_type index at 0 and 1. A parameter that is no column gives (None, None), so both
// properties are None for it.
static nb::object column_name_and_type(nb::handle self) {
    if (!truthy(self.attr("is_column"))) return nb::make_tuple(nb::none(), nb::none());
    nb::object name = self.attr("name");
    nb::object current;
    // 9 and 4 are the lengths of "_col_list" and "_col": "price_float_col_list" and
    // "price_float_col" both leave "price_float".
    if (ends_with(name, "_col_list")) current = slice(name, 0, nb::len(name) - 9);
    else if (ends_with(name, "_col")) current = slice(name, 0, nb::len(name) - 4);
    else raise_text(PyExc_NotImplementedError, (Text() << "Unknown column name format " << name).done());
    // The private sibling, as Python code of this class names it.
    nb::object step = self.attr("_SnippetParam__get_col_name_and_type");
    // Stays false when no word fits; then "region_col" ends as ("region", None).
    bool matched = false;
    nb::object col_type = nb::none();
    for (const auto& [word, type] : kColumnTypeWords) {
        // The first fitting word ends the search. Without this stop the next word would miss and
        // set col_type back to None, losing the type just found.
        if (matched) break;
        // Only the last word of the name is replaced: "created_date_time" misses "date", meets
        // "time" and becomes "created_date datetime".
        auto [m, n, t] = unpack<3>(step(current, word, type));
        matched = truthy(m);
        current = n;
        col_type = t;
    }
    // The name may still hold underscores from its front part; capitalized_words turns them into
    // blanks for display.
    return nb::make_tuple(current, col_type);
}

// Python's capitalize raises the first letter and lowers all the others, so "customer_ID" reads
// "Customer id".
static nb::object capitalized_words(nb::handle name) { return name.attr("replace")("_", " ").attr("capitalize")(); }

// A required "str" parameter "price_float_col" goes through "price number" to "Price number
// column". Other parameters use their own name: "row_count" gives "Row count".
static nb::object param_name_for_users(nb::handle self) {
    if (!truthy(self.attr("is_column"))) return capitalized_words(self.attr("name"));
    nb::object column = self.attr("user_friendly_column_name");
    // The column name must not be empty here; a parameter named just "_col" has an empty one,
    // since nothing is left before the ending.
    check_that([&] { return truthy(column); });
    // The plural follows is_list, not the "_col_list" ending, so the two are independent.
    return capitalized_words((Text() << column << " column" << (truthy(self.attr("is_list")) ? "s" : "")).done());
}

// The star marks a required parameter: "row_count" gives "* Row count:" when required and "Row
// count:" when optional.
static nb::object param_label_text(nb::handle self) {
    return (Text() << (truthy(self.attr("optional")) ? "" : "* ") << self.attr("name_for_users") << ":").done();
}

// --- SnippetMeta -----------------------------------------------------------------

static bool is_windows_path(nb::handle path) {
    // A backslash anywhere decides for Windows; otherwise a colon as second character does, as in
    // "C:/snips/clean.py". The length test comes first because indexing a shorter path at 1 would
    // raise IndexError.
    if (contains(path, "\\")) return true;
    return nb::len(path) >= 2 && item(path, 1).equal(nb::str(":"));
}

// The final component without its extension, by Windows or POSIX path rules.
static nb::object extract_name_from_path(nb::handle self, nb::handle path) {
    // POSIX rules do not split at backslashes, so "C:\snips\clean.py" would keep its folders in
    // the stem. PureWindowsPath gives "clean" on every system and reads no disk. Both classes are
    // looked up in the module at call time.
    nb::object rules = truthy(self.attr("_is_windows_path")(path)) ? global("PureWindowsPath") : global("Path");
    return rules(path).attr("stem");
}

// The path is needed at once, because the primary function's name is derived from it here. The
// other values are stored unchecked, and containers such as params are shared with the caller
// rather than copied.
static void meta_init(nb::handle self, nb::handle snippet_path, nb::handle system_snippet, nb::handle category,
                      nb::handle short_desc, nb::handle long_desc, nb::handle params, nb::handle worker_required,
                      nb::handle supported_engines, nb::handle has_errors) {
    nb::setattr(self, "snippet_path", snippet_path);
    // Worked out once: assigning snippet_path later leaves this name as it was, while file_name is
    // computed again at each read.
    nb::setattr(self, "primary_function_name", self.attr("_extract_name_from_path")(snippet_path));
    nb::setattr(self, "system_snippet", system_snippet);
    nb::setattr(self, "category", category);
    nb::setattr(self, "short_desc", short_desc);
    nb::setattr(self, "long_desc", long_desc);
    nb::setattr(self, "params", params);
    nb::setattr(self, "worker_required", worker_required);
    // Each record has a list of its own.
    nb::setattr(self, "supported_engines",
                supported_engines.is_none() ? nb::object(nb::list()) : nb::borrow(supported_engines));
    nb::setattr(self, "has_errors", has_errors);
}

// The last path component without its extension; "?" when there is no path.
static nb::object get_file_name(nb::handle snippet_path) {
    if (snippet_path.is_none()) return nb::str("?");
    // os.path follows the rules of the running system, whereas _extract_name_from_path chooses
    // them from the path's own form. A path ending in a separator has an empty last component and
    // so gives "".
    nb::object base = import_attr("os.path", "basename")(snippet_path);
    auto [stem, extension] = unpack<2>(import_attr("os.path", "splitext")(base));
    return str(stem);
}

// "my_first_snippet" -> "My first snippet"; "?" for an empty or missing name.
static nb::object get_name_for_users(nb::handle file_name) {
    // Both None and "" stop here. The "?" that get_file_name gives for a missing path passes
    // through the line below unchanged.
    if (!truthy(file_name)) return nb::str("?");
    return capitalized_words(file_name);
}

void define_records(nb::module_& m) {
    // The str base lets a member equal plain text, which param_is_column relies on when it
    // compares param_type with "str". The order of the members is the order values() returns.
    EnumBuilder types(m, "SnippetParamTypes", EnumBase::str,
                      std::vector<EnumBuilder::Member>{{"INT", nb::str("int")},
                                                       {"STR", nb::str("str")},
                                                       {"FLOAT", nb::str("float")},
                                                       {"BOOL", nb::str("bool")},
                                                       {"DATE", nb::str("date")},
                                                       {"DATE_TIME", nb::str("datetime")},
                                                       {"OBJECT", nb::str("object")}});
    types.classmethod("values", &param_type_values,
                      "Give a new list of the seven value texts in member order: \"int\", \"str\", ... \"object\".");
    types.attr("__doc__",
               nb::str("The value types a snippet parameter may declare; each member equals its text (\"int\")."));

    ClassBuilder param(m, "SnippetParam", nb::tuple(), nb::handle(),
                       "One parameter of a snippet's primary function: its name, whether it is optional, its type\n"
                       "name, whether it takes a list, its default, the values of its enumeration and its docs.\n"
                       "A text parameter named \"..._col\" or \"..._col_list\" names columns of the frame.");
    // The names registered here are also looked up as text by the bodies above and the lambdas
    // below, "_get_user_friendly_colum_name_and_type" included, so a renaming must change both
    // places. The "_SnippetParam__" prefix is Python's mangled form of a private name, which code
    // inside the class writes as "__get_col_name_and_type".
    param
        .method("__init__", &param_init, "name"_a.none(), "optional"_a.none(), "param_type"_a.none(),
                "is_list"_a.none(), "default_value"_a.none(), "enum_values"_a.none(), "docs"_a.none())
        .property("name_for_users", &param_name_for_users)
        .property("label_text", &param_label_text)
        .property("is_column", &param_is_column)
        .property("user_friendly_column_name",
                  [](nb::handle self) { return item(self.attr("_get_user_friendly_colum_name_and_type")(), 0); })
        .property("actual_column_type",
                  [](nb::handle self) { return item(self.attr("_get_user_friendly_colum_name_and_type")(), 1); })
        .method("_get_user_friendly_colum_name_and_type", &column_name_and_type)
        .staticmethod("_SnippetParam__get_col_name_and_type", &col_name_and_type, "col_name"_a.none(),
                      "suffix"_a.none(), "col_type"_a.none());

    ClassBuilder meta(m, "SnippetMeta", nb::tuple(), nb::handle(),
                      "What a snippet file holds: its path, system or user snippet, category, short and long\n"
                      "description, parameters (SnippetParam), whether it needs a worker, the engines it supports\n"
                      "and whether reading it met an error.");
    // The first six arguments are required. supported_engines defaults to None rather than to a
    // list, because a default value is made once and shared by all calls; meta_init makes the new
    // list instead.
    meta.method("__init__", &meta_init, "snippet_path"_a.none(), "system_snippet"_a.none(), "category"_a.none(),
                "short_desc"_a.none(), "long_desc"_a.none(), "params"_a.none(), "worker_required"_a.none() = false,
                "supported_engines"_a.none() = nb::none(), "has_errors"_a.none() = false)
        .method("_extract_name_from_path", &extract_name_from_path, "path"_a.none())
        .staticmethod("_is_windows_path", &is_windows_path, "path"_a.none())
        .staticmethod("get_file_name", &get_file_name, "snippet_path"_a.none(),
                      "Give the path's last component without its extension (\"?\" for None); reads no disk.")
        .staticmethod("get_name_for_users", &get_name_for_users, "file_name"_a.none(),
                      "Give a file name as users read it: \"_\" made blanks, capitalised (\"?\" for an empty name).")
        .property("file_name", [](nb::handle self) { return self.attr("get_file_name")(self.attr("snippet_path")); })
        .property("name_for_users",
                  [](nb::handle self) { return self.attr("get_name_for_users")(self.attr("file_name")); });

    // The property calls above carry no text, so the docs are attached by name once the properties
    // exist; each name must match one registered on SnippetParam.
    for (auto [name, doc] :
         {std::pair{"name_for_users",
                    "The parameter's name as users read it (a column parameter's as \"... column(s)\")."},
          std::pair{"label_text", "The parameter's label: \"* \" for a required one, its name for users, and \":\"."},
          std::pair{"is_column",
                    "Whether the parameter names columns: type \"str\", name ending \"_col\" or \"_col_list\"."},
          std::pair{"user_friendly_column_name",
                    "A column parameter's name without its column ending, its type word made the column\n"
                    "type's (\"price_float\" gives \"price number\"); None for other parameters."},
          std::pair{"actual_column_type",
                    "The column type its name's type word gives (\"number\", \"integer\", \"text\",\n"
                    "\"datetime\", \"boolean\"), or None."}})
        document_property(param.cls(), name, doc);
    document_property(meta.cls(), "file_name",
                      "The snippet file's name without its extension (get_file_name of the path).");
    document_property(meta.cls(), "name_for_users",
                      "The snippet's name as users read it (get_name_for_users of file_name).");
}

}  // namespace nvx::snippets_assist
