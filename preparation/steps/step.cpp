// Step: a plain Python class whose stored form is its instance dictionary.
#include "preparation/steps/steps.hpp"

#include "nvx/documented.hpp"

#include <vector>

namespace nvx::steps {

static void init(nb::handle self, nb::handle type, nb::handle params, nb::handle run_on_node, nb::args, nb::kwargs) {
    // Parameters that are no mapping (a list of them, say) would fail later, in the validation's key count.
    if (!params.is_none() && !has_attr(params, "keys"))
        raise_text(PyExc_TypeError, (Text() << "Step() argument 'step_params' must be a dict of StepParam keys to "
                                               "values or None, not "
                                            << params.type().attr("__name__"))
                                        .done());
    self.attr("step_type") = type;
    // The step keeps the very dictionary it is given: callers see changes both ways.
    self.attr("step_params") = params.is_none() ? nb::object(nb::dict()) : nb::borrow(params);
    self.attr("run_on_node") = run_on_node;
    if (!type.is_none()) self.attr("validate_step")();
}

static nb::object create_from_dict(nb::handle step_dict) {
    nb::object step = global("Step")();
    nb::object deserialize = global("NvxDeserializer").attr("deserialize");
    // Problems with single fields are logged by the deserializer; the
    // validation below then decides whether the step is usable.
    deserialize(step, step_dict, "step_type", "enum_class"_a = global("StepType"));
    deserialize(step, step_dict, "step_params");
    deserialize(step, step_dict, "run_on_node");
    step.attr("validate_step")();
    return step;
}

static bool will_run_on_node(nb::handle self) {
    nb::object type = self.attr("step_type");
    if (!type.is_none() && truthy(str(type).attr("startswith")("NODE_"))) self.attr("run_on_node") = true;
    return truthy(self.attr("run_on_node"));
}

// The configuration a step carries inline (that wins) or in a file named by a
// path, built by `builder`; None for other step types or when neither is there.
static nb::object conf_lookup(nb::handle self, std::initializer_list<const char*> types, const char* inline_key,
                              const char* file_key, nb::handle builder) {
    if (match_type(self.attr("step_type"), types) < 0) return nb::none();
    nb::object params = self.attr("step_params");
    if (has(params, inline_key)) return builder(get(params, inline_key));
    if (!has(params, file_key)) return nb::none();
    nb::object path = str(get(params, file_key));
    if (truthy(path.attr("startswith")("~"))) path = path.attr("replace")("~", home_dir(), 1);
    if (!path_exists(path)) return nb::none();
    return builder(read_text(path));
}

// --- comment removal ---------------------------------------------------------

static bool is_line_break(Py_UCS4 c) {
    return (c >= 0x0A && c <= 0x0D) || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// White space that is not a line boundary.
static bool is_blank(Py_UCS4 c) {
    return c == 0x09 || c == 0x1F || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Each line without its indentation, comment lines dropped and trailing
// comments cut at the first "#" (string literals are not looked into).
static nb::object remove_code_comments(nb::handle code) {
    if (!PyUnicode_Check(code.ptr())) raise(PyExc_TypeError, "code must be text, not " + class_name(code));
    const int kind = PyUnicode_KIND(code.ptr());
    const void* data = PyUnicode_DATA(code.ptr());
    const Py_ssize_t n = PyUnicode_GET_LENGTH(code.ptr());
    // Grown as lines are kept, not reserved at four bytes for every character of the code: code of comment
    // lines keeps nearly nothing.
    std::vector<Py_UCS4> out;
    Py_ssize_t i = 0;
    SignalCheck signals;  // code of any length: Ctrl-C is heard within a few milliseconds
    while (i < n) {
        Py_ssize_t end = i;
        while (end < n && !is_line_break(PyUnicode_READ(kind, data, end))) ++end;
        Py_ssize_t start = i;
        while (start < end && is_blank(PyUnicode_READ(kind, data, start))) ++start;
        Py_ssize_t cut = start;
        while (cut < end && PyUnicode_READ(kind, data, cut) != '#') ++cut;
        if (!(cut == start && cut < end)) {  // not a comment line
            for (Py_ssize_t k = start; k < cut; ++k) out.push_back(PyUnicode_READ(kind, data, k));
            out.push_back('\n');
        }
        signals.tick(static_cast<size_t>(end - i + 1));
        i = end;
        if (i < n) {
            bool crlf = PyUnicode_READ(kind, data, i) == '\r' && i + 1 < n && PyUnicode_READ(kind, data, i + 1) == '\n';
            i += crlf ? 2 : 1;
        }
    }
    return checked(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(), static_cast<Py_ssize_t>(out.size())));
}

// --- text helpers --------------------------------------------------------------

static nb::object developer_friendly_type(nb::handle data_type) {
    static const std::pair<const char*, const char*> names[] = {
        {"Text", "String"}, {"Decimal", "Double"}, {"Date Time", "DateTime"}};
    for (const auto& [given, result] : names)
        if (data_type.equal(nb::str(given))) return nb::str(result);
    return nb::borrow(data_type);
}

// pandas names header-less columns "Unnamed: 0", Spark "_c0".
static nb::object rename_col_for_spark(nb::handle col_name) {
    if (truthy(col_name.attr("startswith")("Unnamed: "))) return col_name.attr("replace")("Unnamed: ", "_c");
    return nb::borrow(col_name);
}

void define_step(nb::module_& m) {
    ClassBuilder step(m, "Step", nb::tuple(), nb::handle(),
                      "One data-preparation step of a worksheet.\n\n"
                      "`step_type` is a StepType, `step_params` a dictionary from StepParam keys to values (kept as\n"
                      "given, not copied), `run_on_node` a flag or None. Given a type, the step validates itself and\n"
                      "raises for missing or surplus parameters; a `step_params` that is no mapping is a TypeError.");
    // The three fields of its instance dictionary, declared for type checkers (the stub lists them).
    nb::dict fields;
    fields["step_type"] = "StepType";
    fields["step_params"] = "dict";
    fields["run_on_node"] = "bool | None";
    step.attr("__annotations__", fields);
    step.method("__init__", &init, "step_type"_a.none() = nb::none(), "step_params"_a.none() = nb::none(),
                "run_on_node"_a.none() = nb::none(), "args"_a, "kwargs"_a)
        .staticmethod(
            "create_from_dict", &create_from_dict, "step_dict"_a.none(),
            "Build a validated step from its dictionary form (keys \"step_type\", read as a StepType,\n"
            "\"step_params\" and \"run_on_node\"); raise the validation's error for a step that is not valid.")
        .property("will_run_on_node", &will_run_on_node)
        .method("validate_step", &validate_step,
                "Check the parameters against the rules of the step's type; return None when they fit.\n\n"
                "Raise AssertionError naming the first missing or surplus parameter, and AttributeError\n"
                "(\"Unknown step type ...\") for a type no rule names.")
        .staticmethod("remove_code_comments", &remove_code_comments, "code"_a.none(),
                      "Give the source text `code` without its comment lines and trailing comments.")
        .method(
            "get_conn_conf",
            [](nb::handle self) {
                return conf_lookup(self, {"LOAD", "SAVE", "JOIN"}, "CONN_CONF", "CONN_CONF_FILE",
                                   global("ConnConfFactory").attr("create_or_get"));
            },
            "Give the connection configuration of a LOAD, SAVE or JOIN step: built from CONN_CONF, or read\n"
            "from the file CONN_CONF_FILE names (\"~\" for the home folder). None for other types, without\n"
            "either parameter, or when the file does not exist; the builder's errors propagate.")
        .method(
            "get_model_conf",
            [](nb::handle self) {
                return conf_lookup(self, {"NODE_MODEL_BUILD"}, "MODEL_CONF", "MODEL_CONF_FILE",
                                   global("ModelConfig").attr("load"));
            },
            "Give the model configuration of a NODE_MODEL_BUILD step, from MODEL_CONF or the file\n"
            "MODEL_CONF_FILE names; None as get_conn_conf gives it.")
        .method("get_friendly_name", &get_friendly_name,
                "Give a one-line description of the step for people (its kind and main parameters); on an\n"
                "ordinary error it prints one line and gives the kind's text instead of raising.")
        .staticmethod(
            "get_developer_friendly_type", &developer_friendly_type, "data_type"_a.none(),
            "Give the developer's word for a type word: \"String\" for \"Text\", \"Double\" for \"Decimal\",\n"
            "\"DateTime\" for \"Date Time\", any other word unchanged.")
        .staticmethod(
            "rename_col_for_spark", &rename_col_for_spark, "col_name"_a.none(),
            "Give pandas' name of a header-less column as Spark names it: a name beginning with\n"
            "\"Unnamed: \" has every \"Unnamed: \" made \"_c\" (\"Unnamed: 3\" gives \"_c3\"); others unchanged.");
    document_property(step.cls(), "will_run_on_node",
                      "Whether the step runs on a worker: its flag `run_on_node`, which reading this sets first for\n"
                      "the types whose text begins with \"NODE_\".");
}

}  // namespace nvx::steps
