// SnippetHelper, parameter code: the chosen parameter values of a snippet as
// keyword-argument lines of a call of its primary function. The worker's step
// engine runs that code, so every value must be a literal that gives it back.
#include "preparation/snippets_assist/snippets_assist.hpp"

#include <cmath>
#include <optional>
#include <vector>

namespace nvx::snippets_assist {

// The value's text form as a plain str: __format__ may return a str subclass,
// whose own __repr__, __str__ or isidentifier would then decide the code.
static nb::object text_form(nb::handle value) {
    nb::str formed = formatted(value);
    return checked(PyUnicode_FromObject(formed.ptr()));
}

// A Python literal for the value's text form: repr, so quotes, backslashes and
// line breaks survive (the same text between single quotes for plain texts).
static nb::object quoted(nb::handle value) { return nb::repr(text_form(value)); }

// The literal of a real number that float() makes no finite number of: a float
// and its subclasses, NumPy's floats of every width, Decimal (whose signalling
// NaN float() refuses; it is still a NaN) and any other numbers.Real. Integers
// are always finite (float() of a big one overflows), and a real number whose
// float() fails is left to its text form.
static std::optional<nb::str> non_finite_literal(nb::handle value) {
    if (PyLong_Check(value.ptr())) return std::nullopt;
    double d;
    if (PyFloat_Check(value.ptr())) {
        d = PyFloat_AS_DOUBLE(value.ptr());
    } else if (is_instance(value, import_attr("decimal", "Decimal"))) {
        if (truthy(value.attr("is_nan")())) return nb::str("float('nan')");
        if (!truthy(value.attr("is_infinite")())) return std::nullopt;
        return nb::str(truthy(value.attr("is_signed")()) ? "float('-inf')" : "float('inf')");
    } else if (is_instance(value, import_attr("numbers", "Real"))) {
        nb::object number = or_else<nb::object>(nb::none(), [&] { return checked(PyNumber_Float(value.ptr())); });
        if (number.is_none()) return std::nullopt;
        d = PyFloat_AS_DOUBLE(number.ptr());
    } else {
        return std::nullopt;
    }
    if (std::isnan(d)) return nb::str("float('nan')");
    if (std::isinf(d)) return nb::str(d > 0 ? "float('inf')" : "float('-inf')");
    return std::nullopt;
}

// A number's code: bare "nan", "inf" or "NaN" is a name, not a number, on the worker.
static nb::object number_code(nb::handle value, std::vector<PyObject*>& path);

// A list or tuple of numbers, written element by element by the same rule: its
// own text form would hold each element's repr (np.float32(inf),
// Decimal('-Infinity')), names the worker does not have. A list or tuple met
// again inside itself is written "[...]" / "(...)", as its repr writes it.
static nb::object container_code(nb::handle value, std::vector<PyObject*>& path) {
    const bool is_list = PyList_Check(value.ptr());
    for (PyObject* p : path)
        if (p == value.ptr()) return nb::str(is_list ? "[...]" : "(...)");
    if (Py_EnterRecursiveCall(" while writing a snippet parameter")) throw nb::python_error();
    struct Leave {
        std::vector<PyObject*>& path;
        ~Leave() {
            path.pop_back();
            Py_LeaveRecursiveCall();
        }
    } leave{path};
    path.push_back(value.ptr());
    nb::object items = checked(PySequence_List(value.ptr()));  // a snapshot: an element's __format__ may change it
    Text code;
    code << (is_list ? "[" : "(");
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        check_signals();
        if (i > 0) code << ", ";
        code << number_code(PyList_GET_ITEM(items.ptr(), i), path);
    }
    code << (is_list ? "]" : n == 1 ? ",)" : ")");
    return code.done();
}

static nb::object number_code(nb::handle value, std::vector<PyObject*>& path) {
    if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) return container_code(value, path);
    if (auto rule = non_finite_literal(value)) return *rule;
    return text_form(value);
}

nb::object get_val_assignment_str(nb::handle param_type, nb::handle value) {
    nb::object types = global("SnippetParamTypes");
    if (truthy(param_type) && (param_type.equal(types.attr("INT")) || param_type.equal(types.attr("FLOAT")) ||
                               param_type.equal(types.attr("BOOL")))) {
        std::vector<PyObject*> path;
        return number_code(value, path);
    }
    return quoted(value);
}

// Written bare before "=": only an identifier that is no keyword makes a keyword
// argument, and __debug__ cannot be one either (the compiler refuses it). The
// compiler renames an identifier to its NFKC form (the ligature in "\ufb01le"
// arrives as "file", possibly repeating another line's name): only that form passes.
static nb::object checked_name(nb::handle key, nb::handle iskeyword, nb::handle normalize) {
    nb::object name = text_form(key);
    if (!truthy(name.attr("isidentifier")()) || truthy(iskeyword(name)) || name.equal(nb::str("__debug__")) ||
        !normalize("NFKC", name).equal(name))
        raise_text(PyExc_ValueError, (Text() << "Snippet parameter name is not a valid identifier: " << name).done());
    return name;
}

nb::object get_snippet_params_assigner(nb::handle params_dict, nb::handle snippet_meta, nb::handle indent_count,
                                       nb::handle space_around_equals, nb::handle add_comma_to_end) {
    nb::object indent = nb::str("");
    nb::object zero = nb::int_(0);
    int positive = PyObject_RichCompareBool(indent_count.ptr(), zero.ptr(), Py_GT);
    if (positive < 0) throw nb::python_error();
    if (positive) indent = nb::str("").attr("join")(import_attr("itertools", "repeat")(" ", indent_count));
    const char* spacing = truthy(space_around_equals) ? " " : "";
    const char* ending = truthy(add_comma_to_end) ? ", " : "";

    nb::list params = as_list(snippet_meta.attr("params"));
    for (nb::handle param : params) {
        nb::object name = param.attr("name");
        if (!contains(params_dict, name)) params_dict[name] = nb::none();
    }

    nb::object iskeyword = import_attr("keyword", "iskeyword");
    nb::object normalize = import_attr("unicodedata", "normalize");
    struct Entry {
        nb::object name, key, value;  // the name as written; the key finds its parameter
    };
    std::vector<Entry> entries;
    for (nb::handle entry : as_list(params_dict.attr("items")())) {
        auto [key, value] = unpack<2>(entry);
        entries.push_back({checked_name(key, iskeyword, normalize), key, value});
    }

    nb::object assign = global("SnippetHelper").attr("get_val_assignment_str");
    Text code;
    for (const auto& [name, key, value] : entries) {
        check_signals();
        nb::object value_text = quoted(value);  // a key that names no parameter
        for (nb::handle param : params) {
            if (!param.attr("name").equal(key)) continue;
            nb::object type = param.attr("param_type");
            if (value.is_none()) {
                value_text = nb::str("None");
            } else if (truthy(param.attr("is_list"))) {
                Text list;
                list << "[";
                if (PyList_Check(value.ptr())) {
                    // Iterated as Python iterates it, so a list type's own __iter__ is honoured.
                    for (nb::handle element : value) {
                        check_signals();
                        list << assign(type, element) << ", ";
                    }
                } else {
                    list << assign(type, value) << ", ";
                }
                list << "]";
                value_text = list.done();
            } else {
                value_text = assign(type, value);
            }
            break;
        }
        code << indent << name << spacing << "=" << spacing << value_text << ending << "\n";
    }
    return code.done();
}

}  // namespace nvx::snippets_assist
