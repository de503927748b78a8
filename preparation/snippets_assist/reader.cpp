// SnippetHelper, reading a snippet file: the metadata record of a file's text,
// the primary function's parameters and descriptions, docstring and enum look-ups.
#include "preparation/snippets_assist/snippets_assist.hpp"

namespace nvx::snippets_assist {

// Turns the source text of a snippet file into a SnippetMeta record by walking its Python syntax
// tree; the code here parses the snippet but does not run it. get_snippet_meta gathers the
// top-level functions and enum classes and passes them to _parse_func, which reads the docstring,
// lines the defaults up with the parameters and calls _parse_arg for those after df. Parameter
// types and defaults are both resolved through find_enum_values on the same list of classes. A
// syntax error or an absent primary function becomes a record marked has_errors, while errors
// raised inside _parse_func reach the caller.
static nb::object ast_type(const char* name) { return global("ast").attr(name); }
static nb::str key(const char* k) { return nb::str(k); }

// The first entry of that name wins. The strip also removes the line break that
// DocStringParser.trim can leave at the end of a parameter's text.
static nb::object get_function_param_docs(nb::handle /*cls*/, nb::handle docs_dict, nb::handle param_name) {
    if (!contains(docs_dict, "params")) return nb::none();
    for (nb::handle entry : nb::object(docs_dict[key("params")])) {
        if (str(nb::object(entry[key("name")])).equal(param_name))
            return str(nb::object(entry[key("doc")])).attr("strip")();
    }
    return nb::none();
}

// The members NAME = literal of every class of that name, in body order.
static nb::object find_enum_values(nb::handle /*cls*/, nb::handle enum_classes, nb::handle param_type) {
    // Looked up once here, since the loop below tests every candidate statement against both node
    // types.
    nb::object name_node = ast_type("Name"), constant_node = ast_type("Constant");
    nb::list values;
    for (nb::handle enum_class : enum_classes) {
        if (!enum_class.attr("name").equal(param_type)) continue;
        for (nb::handle statement : enum_class.attr("body")) {
            // A plain assignment has both attributes. A docstring or a method in the class body
            // lacks "targets", and so does an annotated assignment such as A: int = 1, so none of
            // these gives a member.
            if (!has_attr(statement, "targets") || !has_attr(statement, "value")) continue;
            nb::object targets = statement.attr("targets");
            if (nb::len(targets) == 0) continue;
            nb::object value = statement.attr("value");
            // A negative number is an operator node around its literal and has no "value"
            // attribute, so LOW = -1 gives no member.
            if (!has_attr(value, "value")) continue;
            // An attribute or element target (self.x = 1, d["k"] = 1) names no member, and
            // an attribute or element value (A.B, d["k"]) is no literal.
            nb::object target = item(targets, 0);
            if (!nb::isinstance(target, name_node) || !nb::isinstance(value, constant_node)) continue;
            nb::dict member;
            member["key"] = target.attr("id");
            member["value"] = value.attr("value");
            values.append(member);
        }
    }
    // Callers test for None, not for an empty list, to tell that the name stands for no usable
    // enum.
    if (nb::len(values) == 0) return nb::none();
    return values;
}

// One ordinary parameter of the primary function as its record.
static nb::object parse_arg(nb::handle cls, nb::handle arg, nb::handle default_value, nb::handle docs_dict,
                            nb::handle enum_classes) {
    // Gathers type, list flag and enum values from the annotation in the closure below, which may
    // run twice and writes to these variables directly.
    nb::object param_name = arg.attr("arg");
    nb::object param_type = nb::none(), enum_values = nb::none();
    bool is_list = false;
    nb::object type_names = global("SnippetParamTypes").attr("values")();

    // Reads one part of the annotation: a name, X[Y] or a string constant.
    auto parse_primary_arg_part = [&](nb::handle part) {
        if (has_attr(part, "id")) {
            param_type = part.attr("id");
            // A bare list says nothing about its elements, so only the flag is set and the type
            // stays None.
            if (param_type.equal(nb::str("list"))) {
                param_type = nb::none();
                is_list = true;
            }
        } else if (has_attr(part, "slice")) {
            // For List[int] the outer name sets the flag and the inner one gives the type "int".
            // Optional[str] goes the same way but leaves the flag unset, giving plain "str".
            if (has_attr(part, "value")) {
                nb::object outer = part.attr("value");
                if (has_attr(outer, "id") && str(outer.attr("id")).attr("lower")().equal(nb::str("list")))
                    is_list = true;
            }
            nb::object inner = part.attr("slice");
            // The inner part is either a name, as in List[Color], or a string constant, as in
            // List["Color"]; both give "Color".
            if (has_attr(inner, "id")) param_type = inner.attr("id");
            else if (has_attr(inner, "value")) param_type = inner.attr("value");
        } else if (has_attr(part, "value") && PyUnicode_Check(part.attr("value").ptr())) {
            param_type = part.attr("value");
        }
        // A type that is not one of the known ones is looked up among the file's enum classes. If
        // none matches, param_type keeps the name and enum_values is None.
        if (!param_type.is_none() && !contains(type_names, param_type))
            enum_values = cls.attr("find_enum_values")("enum_classes"_a = enum_classes, "param_type"_a = param_type);
    };

    nb::object annotation = arg.attr("annotation");
    // For a parameter without annotation this is None, which matches no branch, so the type stays
    // None.
    parse_primary_arg_part(annotation);
    // In int | None the whole annotation is an operator node that the first call gets nothing
    // from; the type comes from its left side.
    if (has_attr(annotation, "left")) parse_primary_arg_part(annotation.attr("left"));
    // X | None; Optional[X] and None | X are not optional.
    bool optional =
        has_attr(annotation, "op") && has_attr(annotation, "right") && has_attr(annotation.attr("right"), "value") &&
        nb::isinstance(annotation.attr("op"), ast_type("BitOr")) && annotation.attr("right").attr("value").is_none();
    nb::object docs = cls.attr("get_function_param_docs")("docs_dict"_a = docs_dict, "param_name"_a = param_name);
    return global("SnippetParam")("name"_a = param_name, "optional"_a = optional, "param_type"_a = param_type,
                                  "is_list"_a = is_list, "default_value"_a = default_value,
                                  "enum_values"_a = enum_values, "docs"_a = docs);
}

// A default: a literal's value, Enum.MEMBER of the file's own enum classes, else None.
static nb::object resolve_default(nb::handle cls, nb::handle node, nb::handle enum_classes) {
    // A literal None also arrives here as a constant, so its result is the same as that of a
    // default that could not be resolved.
    if (nb::isinstance(node, ast_type("Constant"))) return node.attr("value");
    // Anything that is neither a literal nor an attribute, such as a call, a list or -1, gives
    // None.
    if (!nb::isinstance(node, ast_type("Attribute"))) return nb::none();
    nb::object owner = node.attr("value");
    // Only a plain owner name is followed: Color.RED looks up "Color", while in pkg.Color.RED the
    // owner is itself an attribute without an id, and the default becomes None.
    nb::object enum_name = has_attr(owner, "id") ? owner.attr("id") : nb::none();
    nb::object member = node.attr("attr");
    if (!is_nonempty_text(enum_name)) return nb::none();
    nb::object values = cls.attr("find_enum_values")("enum_classes"_a = enum_classes, "param_type"_a = enum_name);
    if (values.is_none()) return nb::none();
    // With RED = "red" in the class, the default Color.RED gives "red", the member's value and not
    // its name.
    for (nb::handle entry : values)
        if (str(nb::object(entry[key("key")])).equal(member)) return entry[key("value")];
    return nb::none();
}

// Returns the tuple (parameter records, short description, long description) for the first
// function of the given name. The parameter list must start with df, which is checked but gets no
// record of its own.
static nb::object parse_func(nb::handle cls, nb::handle primary_function_name, nb::handle functions,
                             nb::handle enum_classes) {
    nb::object primary = nb::none();
    for (nb::handle f : functions)
        if (f.attr("name").equal(primary_function_name)) {
            primary = nb::borrow(f);
            break;
        }
    // get_snippet_meta has already made sure that the function exists, so this matters for direct
    // callers of _parse_func.
    check_that([&] { return !primary.is_none(); },
               [&] { return (Text() << "Could not locate " << primary_function_name << "()").done(); });

    nb::object docstring = global("ast").attr("get_docstring")(primary);
    nb::object docs_dict = global("DocStringParser").attr("parse_docstring")(docstring);
    nb::list args = as_list(primary.attr("args").attr("args"));
    nb::list defaults = as_list(primary.attr("args").attr("defaults"));
    const Py_ssize_t arg_count = nb::len(args), defaults_count = nb::len(defaults);

    // Defaults belong to the last parameters.
    std::vector<nb::object> default_values;
    // Pads with None from the left so that one index serves both lists: for (df, a, b=1) there are
    // 3 parameters and 1 default, giving None, None, 1. Without defaults the vector stays empty,
    // which the loop below checks before indexing.
    if (defaults_count > 0) {
        for (Py_ssize_t i = 0; i < arg_count - defaults_count; ++i) default_values.push_back(nb::none());
        for (nb::handle node : defaults) default_values.push_back(resolve_default(cls, node, enum_classes));
    }

    nb::object name = primary.attr("name");
    if (arg_count == 0)
        raise_text(PyExc_AttributeError,
                   (Text() << "Primary function " << name << "() must take at lease one parameter, df. E.g. def "
                           << name << "(df, ..):")
                       .done());
    nb::list params;
    for (Py_ssize_t i = 0; i < arg_count; ++i) {
        nb::object arg = args[i];
        if (i == 0) {
            if (!arg.attr("arg").equal(nb::str("df")))
                raise_text(PyExc_AttributeError, (Text() << "The first parameter of the primary function " << name
                                                         << "() must be df. E.g. def " << name << "(df, ..):")
                                                     .done());
            continue;
        }
        // The index counts df as well, because the padded defaults include its place.
        nb::object default_value = default_values.empty() ? nb::none() : default_values[static_cast<size_t>(i)];
        // Called through cls, as the other helpers are, so a subclass can replace this step.
        params.append(cls.attr("_parse_arg")("arg"_a = arg, "default_value"_a = default_value,
                                             "docs_dict"_a = docs_dict, "enum_classes"_a = enum_classes));
    }
    return nb::make_tuple(params, nb::object(docs_dict[key("short_description")]),
                          nb::object(docs_dict[key("long_description")]));
}

// A class declared `class X(str, Enum)`, the bases as plain names in that order.
static bool is_enum_class(nb::handle class_def) {
    nb::object bases = class_def.attr("bases");
    // A class with Enum as its single base, or one written enum.Enum, does not qualify; parameters
    // typed with it get no enum values.
    if (nb::len(bases) != 2) return false;
    nb::object first = item(bases, 0), second = item(bases, 1);
    return has_attr(first, "id") && has_attr(second, "id") && first.attr("id").equal(nb::str("str")) &&
           second.attr("id").equal(nb::str("Enum"));
}

// Uses two records: a provisional one that supplies the primary function's name and carries any
// error, and a final one built once everything has been read.
static nb::object get_snippet_meta(nb::handle cls, nb::handle snippet_path, nb::handle code_block,
                                   nb::handle system_snippet, nb::handle category) {
    nb::object meta_cls = global("SnippetMeta");
    // Made before parsing so that even a file with a syntax error yields a record with its path
    // and category.
    nb::object record = meta_cls(snippet_path, system_snippet, category, "", "", nb::list());
    // Marks the provisional record and returns that same object, so a long_desc set beforehand is
    // kept.
    auto failed = [&](nb::handle short_desc) {
        record.attr("short_desc") = short_desc;
        record.attr("has_errors") = true;
        return record;
    };

    nb::object tree;
    try {
        tree = global("ast").attr("parse")(code_block);
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        // traceback.format_exc() takes no exception but reports the one being handled, so this
        // guard has to be in place before it is called below.
        Handling handling(e);
        nb::handle exc = e.value();
        core_log.error("Could not parse snippet code for %s", nb::borrow(snippet_path), exc_info(exc));
        nb::object type_name = nb::handle((PyObject*)Py_TYPE(exc.ptr())).attr("__name__");
        record.attr("long_desc") = (Text() << exc << "\n" << import_attr("traceback", "format_exc")()).done();
        return failed((Text() << "ERROR: " << type_name << ": " << exc).done());
    }

    nb::object function_def = ast_type("FunctionDef"), class_def = ast_type("ClassDef");
    nb::list functions, enum_classes;
    // Only the top level of the file is searched: methods, nested functions and async functions
    // are not candidates for the primary function.
    for (nb::handle node : tree.attr("body")) {
        if (nb::isinstance(node, function_def)) functions.append(node);
        else if (nb::isinstance(node, class_def) && is_enum_class(node)) enum_classes.append(node);
    }
    if (nb::len(functions) == 0) return failed(nb::str("ERROR: No functions found in snippet file"));
    // The name comes from the record, not from the source, and the file must define a function of
    // exactly that name.
    nb::object name = record.attr("primary_function_name");
    bool found = false;
    for (nb::handle f : functions) found = found || f.attr("name").equal(name);
    if (!found) return failed((Text() << "ERROR: " << name << "() could not be located in snippet file.").done());

    // An exception from here, for instance because the first parameter is not df, is not turned
    // into an error record. generate_snippets_for_dir catches it, logs it and leaves the file out
    // of its list.
    auto [params, short_desc, long_desc] = unpack<3>(cls.attr("_parse_func")(
        "primary_function_name"_a = name, "functions"_a = functions, "enum_classes"_a = enum_classes));
    nb::object code_meta = import_attr("norvanecore.util", "CodeMetaUtil");
    // Both look-ups take the tree parsed above, so the source need not be parsed again.
    nb::object worker_required = code_meta.attr("is_worker_required_parsed")(tree, name);
    nb::object supported_engines = code_meta.attr("get_supported_engines_parsed")(tree, name);
    return meta_cls(snippet_path, system_snippet, category, short_desc, long_desc, params, worker_required,
                    supported_engines);
}

// Gathers the snippet functions of the whole folder in one Python class: reading a file, listing
// folders and writing parameter code.
void define_helper(nb::module_& m) {
    ClassBuilder helper(
        m, "SnippetHelper", nb::tuple(), nb::handle(),
        "Reads snippet files (Python files whose primary function, named after the file, takes the\n"
        "frame and the snippet's parameters) into SnippetMeta records, and writes the code that calls them.");
    // _parse_func and _parse_arg are bound as well because the code above calls them through cls
    // by keyword; renaming one of their arguments here breaks those calls. The arguments are
    // marked none(), so None is let through to the functions instead of being refused at the call.
    helper.attr("logger", global("get_logger")(global("Log").attr("CORE")))
        .classmethod("get_function_param_docs", &get_function_param_docs, "docs_dict"_a.none(), "param_name"_a.none(),
                     "Give the stripped doc of the parameter `param_name` in a parsed docstring, or None.")
        .classmethod("find_enum_values", &find_enum_values, "enum_classes"_a.none(), "param_type"_a.none(),
                     "Give the members ({\"key\", \"value\"}) of the parsed enum classes named `param_type`, or None.")
        .classmethod("get_snippet_meta", &get_snippet_meta, "snippet_path"_a.none(), "code_block"_a.none(),
                     "system_snippet"_a.none() = nb::none(), "category"_a.none() = nb::none(),
                     "Read a snippet's code into its SnippetMeta; code that does not parse or lacks its primary\n"
                     "function gives a record with `has_errors` and the error in `short_desc` (nothing raised).")
        .classmethod("_parse_func", &parse_func, "primary_function_name"_a.none(), "functions"_a.none(),
                     "enum_classes"_a.none())
        .classmethod("_parse_arg", &parse_arg, "arg"_a.none(), "default_value"_a.none(), "docs_dict"_a.none(),
                     "enum_classes"_a.none())
        .staticmethod("get_snippet_sharing_friendly_path", &get_snippet_sharing_friendly_path, "snippet_path"_a.none(),
                      "Give the path as it is shared: the home folder made \"~\", every backslash \"/\".")
        .classmethod("generate_snippets_for_dir", &generate_snippets_for_dir, "snippet_dir_path"_a.none(),
                     "system_snippet"_a.none(), "category"_a.none(),
                     "Give the SnippetMeta of every \"*.py\" file directly in the folder.")
        .classmethod("get_category_name", &get_category_name, "snippet_dir"_a.none(),
                     "Give a category folder's display name: a leading \"<digits>_\" dropped, \"_\" made blanks,\n"
                     "capitalised.")
        .classmethod("generate_snippets_for_root_dir", &generate_snippets_for_root_dir, "snippet_root_dir"_a.none(),
                     "system_snippet"_a.none(),
                     "Give (category name, SnippetMeta list) for each category folder of the root, sorted by name,\n"
                     "hidden entries and files skipped.")
        .staticmethod("get_val_assignment_str", &get_val_assignment_str, "param_type"_a.none(), "value"_a.none(),
                      "Give the code text of a value: as it stands for \"int\", \"float\" and \"bool\", else\n"
                      "between single quotes.")
        .staticmethod("get_snippet_params_assigner", &get_snippet_params_assigner, "params_dict"_a.none(),
                      "snippet_meta"_a.none(), "indent_count"_a.none(), "space_around_equals"_a.none() = false,
                      "add_comma_to_end"_a.none() = true,
                      "Give the code that passes `params_dict` as keyword arguments of the snippet's primary\n"
                      "function: one line per entry, indented by `indent_count` blanks.");
}

}  // namespace nvx::snippets_assist
