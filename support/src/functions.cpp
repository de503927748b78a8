// The package's function type, `norvanecore.function`: one C type for every
// function the support layer makes. Two kinds share it: around a nanobind
// function (ClassBuilder's methods, which call straight through), and with its
// own argument binding over a C++ body (formulas, operations whose parameters,
// defaults and messages must be exactly a `def`'s). Both bind as methods,
// have a qualified name, a module and a signature inspect reads.
//
// nanobind's function objects are immutable, show their parameters only as
// `__nb_signature__` and bind with their own rules and messages; vectorcall
// keeps a call to one C++ call with no Python frame.
#include "nvx/nvx.hpp"

#include <cctype>
#include <memory>

namespace nvx {

namespace {

// Parameters of a function with its own binding.
struct Spec {
    std::vector<nb::object> names;     // parameter names, in order (interned str)
    std::vector<nb::object> defaults;  // the default of each parameter, or a null object
    Py_ssize_t first_default = 0;      // index of the first parameter with a default
    nb::object rest_name;              // the `*args` parameter's name, or a null object
    nb::object keywords_name;          // the `**kwargs` parameter's name, or a null object
    nb::dict annotations;
    Body body = nullptr;
    void (*flow)() = nullptr;  // or a generator / coroutine body (nvx/coroutines.hpp)
    detail::FlowKind flow_kind{};
};

struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    PyObject* native;     // the nanobind function that does the work, or null
    PyObject* signature;  // inspect.Signature, built when first asked for
    PyObject* name;       // null: the nanobind function's
    PyObject* qualname;   // "Cls.name"
    PyObject* module;     // the module's name
    PyObject* doc;        // null: None (or the nanobind function's docstring)
    PyObject* defaults;   // __defaults__, made once (None when there are none)
    Spec* spec;           // own binding, or null
    int first;            // ClassBuilder::First
    PyObject* dict;       // attributes set on the function (abstractmethod's flag, functools.wraps)
};

FunctionObject* as_function(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

PyObject* function_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return PyObject_Vectorcall(as_function(self)->native, args, nargsf, kwnames);
}

// "got an unexpected keyword argument", as the interpreter words it: from 3.13 on with the parameter it takes
// for a misspelling ("Did you mean 'n1'?"), found by the interpreter's own suggestion rule.
PyObject* unexpected_keyword(const FunctionObject* f, PyObject* key) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* rule = PyImport_ImportModule("_suggestions");
    if (!rule) return nullptr;
    PyObject* candidates = PyList_New(0);
    for (const nb::object& name : f->spec->names)
        if (candidates && PyList_Append(candidates, name.ptr()) < 0) Py_CLEAR(candidates);
    PyObject* suggestion =
        candidates ? PyObject_CallMethod(rule, "_generate_suggestions", "OO", candidates, key) : nullptr;
    Py_XDECREF(candidates);
    Py_DECREF(rule);
    // The search failing (a name with a lone surrogate has no UTF-8 form) means no suggestion, as in the
    // interpreter's own binding; an interrupt goes on.
    if (!suggestion && !clear_error_if(PyExc_Exception)) return nullptr;
    if (suggestion && suggestion != Py_None) {
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?", f->qualname,
                     key, suggestion);
        Py_DECREF(suggestion);
        return nullptr;
    }
    Py_XDECREF(suggestion);
#endif
    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, key);
    return nullptr;
}

// Parameters up to this count are bound on the stack.
constexpr Py_ssize_t kSmall = 8;

PyObject* type_error(PyObject* qualname, const std::string& rest) {
    PyErr_Format(PyExc_TypeError, "%U()%s", qualname, rest.c_str());
    return nullptr;
}

std::string quoted(nb::handle name) {
    std::string out(1, '\'');
    out += utf8(name);
    return out += '\'';
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the interpreter lists them.
std::string name_list(const std::vector<nb::handle>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += quoted(names[i]);
    }
    return out;
}

PyObject* too_many_positional(const FunctionObject* f, Py_ssize_t given) {
    const Spec& s = *f->spec;
    Py_ssize_t count = static_cast<Py_ssize_t>(s.names.size());
    Py_ssize_t defaults = count - s.first_default;
    std::string takes;
    bool plural;
    if (defaults > 0) {
        takes = "from " + std::to_string(s.first_default) + " to " + std::to_string(count);
        plural = true;
    } else {
        takes = std::to_string(count);
        plural = count != 1;
    }
    return type_error(f->qualname, " takes " + takes + " positional argument" + (plural ? "s" : "") + " but " +
                                       std::to_string(given) + (given == 1 ? " was" : " were") + " given");
}

Py_ssize_t find_param(const Spec& s, PyObject* key) {
    Py_ssize_t count = static_cast<Py_ssize_t>(s.names.size());
    for (Py_ssize_t i = 0; i < count; ++i)
        if (s.names[i].ptr() == key) return i;
    for (Py_ssize_t i = 0; i < count; ++i) {
        int eq = PyObject_RichCompareBool(s.names[i].ptr(), key, Py_EQ);
        if (eq < 0) PyErr_Clear();
        if (eq > 0) return i;
    }
    return -1;
}

PyObject* run(const FunctionObject* f, const Args& args) {
    try {
        if (f->spec->flow) {
            // The code as the function holds it now, as a Python function's call takes its __code__.
            PyObject* code = f->dict ? PyDict_GetItemWithError(f->dict, interned<"__code__">().ptr()) : nullptr;
            if (!code && PyErr_Occurred()) return nullptr;
            return detail::start_flow(f->spec->flow_kind, f->spec->flow, args, f->name, f->qualname, code, f->module)
                .release()
                .ptr();
        }
        return f->spec->body(args).release().ptr();
    } catch (...) {
        set_error_from_cpp(PyExc_SystemError);
    }
    return nullptr;
}

}  // namespace

PyObject* detail::bound_call(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const auto* f = reinterpret_cast<const FunctionObject*>(callable);
    const Spec& s = *f->spec;
    const Py_ssize_t count = static_cast<Py_ssize_t>(s.names.size());
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const bool collects = static_cast<bool>(s.rest_name);

    // The common call: every parameter given by position, nothing more.
    if (!kwnames && nargs == count) return run(f, Args(args, count, nullptr, 0));

    PyObject* small[kSmall] = {};
    std::vector<PyObject*> large(count > kSmall ? count : 0, nullptr);
    PyObject** slots = count > kSmall ? large.data() : small;
    Py_ssize_t positional = nargs < count ? nargs : count;
    for (Py_ssize_t i = 0; i < positional; ++i) slots[i] = args[i];

    // Keywords first, as the interpreter checks them.
    nb::object others;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t i = find_param(s, key);
        if (i < 0 && s.keywords_name) {
            if (!others) others = nb::steal(PyDict_New());
            if (!others || PyDict_SetItem(others.ptr(), key, args[nargs + k]) < 0) return nullptr;
            continue;
        }
        // The caller's keyword goes into the message as a Python text (it may hold a lone surrogate).
        if (i < 0) return unexpected_keyword(f, key);
        if (slots[i]) return type_error(f->qualname, " got multiple values for argument " + quoted(key));
        slots[i] = args[nargs + k];
    }
    if (nargs > count && !collects) return too_many_positional(f, nargs);

    std::vector<nb::handle> missing;
    for (Py_ssize_t i = positional; i < s.first_default; ++i)
        if (!slots[i]) missing.push_back(s.names[i]);
    if (!missing.empty())
        return type_error(f->qualname, " missing " + std::to_string(missing.size()) + " required positional argument" +
                                           (missing.size() == 1 ? "" : "s") + ": " + name_list(missing));
    for (Py_ssize_t i = s.first_default; i < count; ++i)
        if (!slots[i]) slots[i] = s.defaults[i].ptr();

    if (nargs > count) return run(f, Args(slots, count, args + count, nargs - count, others.ptr()));
    return run(f, Args(slots, count, nullptr, 0, others.ptr()));
}

PyObject* detail::default_at(PyObject* function, Py_ssize_t index) {
    return as_function(function)->spec->defaults[static_cast<size_t>(index)].ptr();
}

namespace {

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_function(self)->native);
    Py_VISIT(as_function(self)->signature);
    Py_VISIT(as_function(self)->qualname);
    Py_VISIT(as_function(self)->module);
    Py_VISIT(as_function(self)->name);
    Py_VISIT(as_function(self)->doc);
    Py_VISIT(as_function(self)->defaults);
    Py_VISIT(as_function(self)->dict);
    if (const Spec* s = as_function(self)->spec) {
        for (const nb::object& d : s->defaults) Py_VISIT(d.ptr());
        Py_VISIT(s->annotations.ptr());
    }
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int function_clear(PyObject* self) {
    Py_CLEAR(as_function(self)->native);
    Py_CLEAR(as_function(self)->signature);
    Py_CLEAR(as_function(self)->qualname);
    Py_CLEAR(as_function(self)->module);
    Py_CLEAR(as_function(self)->name);
    Py_CLEAR(as_function(self)->doc);
    Py_CLEAR(as_function(self)->defaults);
    Py_CLEAR(as_function(self)->dict);
    // None, not null, for the defaults: a finalizer may still call a cleared function.
    if (Spec* s = as_function(self)->spec) {
        for (nb::object& d : s->defaults)
            if (d) d = nb::none();
        s->annotations.clear();
    }
    return 0;
}

void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    function_clear(self);
    delete as_function(self)->spec;
    type->tp_free(self);
    Py_DECREF(type);
}

// Bound like a Python function: `obj.f` is a method object, `Cls.f` the function itself.
PyObject* function_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* native_attr(PyObject* self, const char* name) {
    PyObject* native = self ? as_function(self)->native : nullptr;
    if (!native) return PyErr_Format(PyExc_AttributeError, "function has no attribute '%s'", name);
    return PyObject_GetAttrString(native, name);
}

// The docstring given, or None, as for a Python function (nanobind's own __doc__
// starts with the signature text).
PyObject* get_doc(PyObject* self) {
    PyObject* signatures = native_attr(self, "__nb_signature__");
    if (!signatures) return nullptr;
    nb::object sigs = nb::steal(signatures);
    if (PyTuple_Check(signatures) && PyTuple_GET_SIZE(signatures) > 0) {
        PyObject* first = PyTuple_GET_ITEM(signatures, 0);
        if (PyTuple_Check(first) && PyTuple_GET_SIZE(first) > 1) return Py_NewRef(PyTuple_GET_ITEM(first, 1));
    }
    Py_RETURN_NONE;
}

// Splits "a: T, b: dict[str, int] = \0" at the commas outside brackets.
std::vector<std::string_view> split_params(std::string_view list) {
    std::vector<std::string_view> out;
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        char c = list[i];
        if (c == '(' || c == '[' || c == '{') ++depth;
        else if (c == ')' || c == ']' || c == '}') --depth;
        else if (c == ',' && depth == 0) {
            out.push_back(list.substr(start, i - start));
            start = i + 1;
        }
    }
    if (start < list.size()) out.push_back(list.substr(start));
    for (auto& p : out) {
        while (!p.empty() && p.front() == ' ') p.remove_prefix(1);
        while (!p.empty() && p.back() == ' ') p.remove_suffix(1);
    }
    return out;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// A nanobind type text as an annotation: `object` (what nb::handle takes) says
// nothing and is left out; names of builtins and dotted names of classes are the
// objects themselves; anything else stays text.
nb::object annotation(std::string_view type, nb::handle empty) {
    type = trimmed(type);
    if (type.empty() || type == "object" || type == "object | None") return nb::borrow(empty);
    if (type == "None") return nb::none();
    std::string name(type);
    bool plain = true;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) plain = false;
    if (plain) {
        try {
            size_t dot = name.rfind('.');
            if (dot == std::string::npos) return import_attr("builtins", name.c_str());
            return import_attr(name.substr(0, dot).c_str(), name.c_str() + dot + 1);
        } catch (nb::python_error& e) {
            rethrow_unless_ordinary(e);
        }
    }
    return text(type);
}

[[noreturn]] void no_signature(PyObject* self) {
    raise_text(PyExc_ValueError, (Text() << "no signature found for " << nb::handle(self)).done());
}

// inspect.Signature from nanobind's signature text "def f(self, a: T = \0, *, b: T) -> R"
// and its tuple of default values.
nb::object build_signature(PyObject* self) {
    nb::object sigs = nb::steal(native_attr(self, "__nb_signature__"));
    if (!sigs) throw nb::python_error();
    if (!PyTuple_Check(sigs.ptr()) || PyTuple_GET_SIZE(sigs.ptr()) != 1) no_signature(self);  // overloads
    nb::handle entry = PyTuple_GET_ITEM(sigs.ptr(), 0);
    if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 3) no_signature(self);
    std::string sig = utf8(PyTuple_GET_ITEM(entry.ptr(), 0));
    nb::handle defaults = PyTuple_GET_ITEM(entry.ptr(), 2);

    size_t open = sig.find('('), close = sig.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) no_signature(self);
    nb::object Parameter = import_attr("inspect", "Parameter");
    nb::object empty = Parameter.attr("empty");
    nb::object positional_only = Parameter.attr("POSITIONAL_ONLY");
    nb::object positional_or_keyword = Parameter.attr("POSITIONAL_OR_KEYWORD");
    nb::object var_positional = Parameter.attr("VAR_POSITIONAL");
    nb::object keyword_only = Parameter.attr("KEYWORD_ONLY");
    nb::object var_keyword = Parameter.attr("VAR_KEYWORD");

    struct Param {
        std::string name;
        nb::object kind, annotation, default_;
    };
    std::vector<Param> params;
    bool keyword_only_now = false;
    for (std::string_view p : split_params(std::string_view(sig).substr(open + 1, close - open - 1))) {
        if (p == "/") {
            for (Param& q : params) q.kind = positional_only;
            continue;
        }
        if (p == "*") {
            keyword_only_now = true;
            continue;
        }
        Param q;
        q.kind = keyword_only_now ? keyword_only : positional_or_keyword;
        if (p.starts_with("**")) {
            q.kind = var_keyword;
            p.remove_prefix(2);
        } else if (p.starts_with("*")) {
            q.kind = var_positional;
            p.remove_prefix(1);
            keyword_only_now = true;
        }
        q.default_ = empty;
        if (size_t eq = p.find(" = "); eq != std::string_view::npos) {
            std::string_view value = trimmed(p.substr(eq + 3));
            p = p.substr(0, eq);
            // Defaults are "\N", the N-th value of nanobind's tuple of defaults.
            if (value.size() < 2 || value[0] != '\\' || !PyTuple_Check(defaults.ptr())) no_signature(self);
            size_t index = std::stoul(std::string(value.substr(1)));
            if (index >= static_cast<size_t>(PyTuple_GET_SIZE(defaults.ptr()))) no_signature(self);
            q.default_ = nb::borrow(PyTuple_GET_ITEM(defaults.ptr(), index));
        }
        size_t colon = p.find(':');
        q.name = std::string(trimmed(p.substr(0, colon)));
        q.annotation = colon == std::string_view::npos ? nb::borrow(empty) : annotation(p.substr(colon + 1), empty);
        params.push_back(std::move(q));
    }
    int first = as_function(self)->first;
    if (first != 0 && !params.empty()) params[0].name = first == 2 ? "cls" : "self";

    nb::list list;
    for (Param& q : params)
        list.append(Parameter(q.name, q.kind, "default"_a = q.default_, "annotation"_a = q.annotation));
    nb::object returns = empty;
    if (size_t arrow = sig.find(" -> ", close); arrow != std::string::npos)
        returns = annotation(std::string_view(sig).substr(arrow + 4), empty);
    return import_attr("inspect", "Signature")(list, "return_annotation"_a = returns);
}

// The signature of a function with its own binding: its parameters, their
// defaults and the declared types.
nb::object spec_signature(const Spec& s) {
    nb::object parameter = import_attr("inspect", "Parameter");
    nb::object empty = parameter.attr("empty");
    auto declared = [&](nb::handle name) -> nb::object {
        PyObject* t = PyDict_GetItemWithError(s.annotations.ptr(), name.ptr());
        if (!t && PyErr_Occurred()) throw nb::python_error();
        return t ? nb::borrow(t) : empty;
    };
    nb::list params;
    for (size_t i = 0; i < s.names.size(); ++i) {
        nb::object def = s.defaults[i] ? s.defaults[i] : empty;
        params.append(parameter(s.names[i], parameter.attr("POSITIONAL_OR_KEYWORD"), "default"_a = def,
                                "annotation"_a = declared(s.names[i])));
    }
    if (s.rest_name)
        params.append(parameter(s.rest_name, parameter.attr("VAR_POSITIONAL"), "annotation"_a = declared(s.rest_name)));
    if (s.keywords_name)
        params.append(
            parameter(s.keywords_name, parameter.attr("VAR_KEYWORD"), "annotation"_a = declared(s.keywords_name)));
    return import_attr("inspect", "Signature")(params, "return_annotation"_a = declared(nb::str("return")));
}

nb::object signature_of(PyObject* self) {
    FunctionObject* f = as_function(self);
    if (!f->signature) f->signature = (f->spec ? spec_signature(*f->spec) : build_signature(self)).release().ptr();
    return nb::borrow(f->signature);
}

PyObject* get_signature(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    if (!f->signature) {
        try {
            signature_of(self);
        } catch (nb::python_error& e) {
            e.restore();
            return nullptr;
        }
    }
    return Py_NewRef(f->signature);
}

PyObject* function_repr(PyObject* self) {
    PyObject* qualname = as_function(self)->qualname;
    return PyUnicode_FromFormat("<function %S at %p>", qualname ? qualname : Py_None, self);
}

// The names come from the nanobind function; read here rather than through
// descriptors, which would shadow the type's own __module__. (__doc__ is a
// descriptor, get_doc_attr, which pydoc needs.)
PyObject* function_getattro(PyObject* self, PyObject* name) {
    if (PyUnicode_Check(name)) {
        for (auto [attr, value] : {std::pair{"__qualname__", as_function(self)->qualname},
                                   std::pair{"__module__", as_function(self)->module}})
            if (PyUnicode_CompareWithASCIIString(name, attr) == 0)
                return value ? Py_NewRef(value) : native_attr(nullptr, attr);
        FunctionObject* f = as_function(self);
        if (PyUnicode_CompareWithASCIIString(name, "__name__") == 0)
            return f->name ? Py_NewRef(f->name) : native_attr(self, "__name__");
    }
    return PyObject_GenericGetAttr(self, name);
}

// The names a function is known by stay as made; other attributes go to its __dict__.
int function_setattro(PyObject* self, PyObject* name, PyObject* value) {
    if (PyUnicode_Check(name)) {
        for (const char* fixed : {"__name__", "__qualname__", "__module__", "__doc__"}) {
            if (PyUnicode_CompareWithASCIIString(name, fixed) == 0) {
                PyErr_Format(PyExc_AttributeError, "attribute '%U' of 'norvanecore.function' objects is not writable",
                             name);
                return -1;
            }
        }
    }
    return PyObject_GenericSetAttr(self, name, value);
}

// A nanobind function's defaults and declared types, as its signature shows them.
nb::object native_defaults(PyObject* self, bool keyword_only) {
    nb::object parameter = import_attr("inspect", "Parameter");
    nb::object empty = parameter.attr("empty");
    nb::object kw = parameter.attr("KEYWORD_ONLY");
    nb::list positional;
    nb::dict keywords;
    for (nb::handle p : signature_of(self).attr("parameters").attr("values")()) {
        nb::object def = p.attr("default");
        if (def.is(empty)) continue;
        if (p.attr("kind").is(kw)) keywords[p.attr("name")] = def;
        else positional.append(def);
    }
    if (keyword_only) return keywords.size() ? nb::object(keywords) : nb::none();
    return positional.size() ? nb::object(nb::tuple(positional)) : nb::none();
}

// A function without one signature (nanobind overloads) shows no defaults and
// no declared types, rather than failing where tools such as functools.wraps
// read these attributes.
PyObject* none_value() { Py_RETURN_NONE; }

template <class F>
PyObject* or_unsigned(F&& body, PyObject* (*fallback)()) {
    try {
        return body();
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) {
            e.restore();
            return nullptr;
        }
        return fallback();
    }
}

PyObject* get_defaults(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    if (f->defaults) return Py_NewRef(f->defaults);
    return or_unsigned(
        [&] {
            f->defaults = native_defaults(self, false).release().ptr();
            return Py_NewRef(f->defaults);
        },
        none_value);
}

PyObject* get_kwdefaults(PyObject* self, void*) {
    if (as_function(self)->spec) Py_RETURN_NONE;
    return or_unsigned([&] { return native_defaults(self, true).release().ptr(); }, none_value);
}

// A copy on every read, so that no caller can change the declared types.
PyObject* get_annotations(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    if (f->spec) return PyDict_Copy(f->spec->annotations.ptr());
    return or_unsigned(
        [&] {
            nb::object parameter = import_attr("inspect", "Parameter");
            nb::object empty = parameter.attr("empty");
            nb::object sig = signature_of(self);
            nb::dict out;
            for (nb::handle p : sig.attr("parameters").attr("values")())
                if (!p.attr("annotation").is(empty)) out[p.attr("name")] = p.attr("annotation");
            if (!sig.attr("return_annotation").is(empty)) out["return"] = sig.attr("return_annotation");
            return out.release().ptr();
        },
        PyDict_New);
}

// The docstring given, else nanobind's, else None. A descriptor of the type, not a name of function_getattro:
// pydoc (help()) reads a docstring with object.__getattribute__, which passes by function_getattro.
PyObject* get_doc_attr(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    if (f->doc) return Py_NewRef(f->doc);
    if (f->spec) Py_RETURN_NONE;
    return get_doc(self);
}

PyGetSetDef function_getset[] = {
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__doc__", get_doc_attr, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, static_cast<Py_ssize_t>(offsetof(FunctionObject, vectorcall)), Py_READONLY,
     nullptr},
    // A __dict__, as a Python function has: abstractmethod marks a function by setting an attribute.
    {"__dictoffset__", Py_T_PYSSIZET, static_cast<Py_ssize_t>(offsetof(FunctionObject, dict)), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyTypeObject* function_type() {
    static PyTypeObject* type = [] {
        static PyType_Slot slots[] = {
            {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
            {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
            {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
            {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
            {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
            {Py_tp_descr_get, reinterpret_cast<void*>(function_get)},
            {Py_tp_getattro, reinterpret_cast<void*>(function_getattro)},
            {Py_tp_setattro, reinterpret_cast<void*>(function_setattro)},
            {Py_tp_getset, function_getset},
            {Py_tp_members, function_members},
            {0, nullptr},
        };
        static PyType_Spec spec = {
            "norvanecore.function",
            sizeof(FunctionObject),
            0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
                Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
            slots,
        };
        PyObject* t = PyType_FromSpec(&spec);
        if (!t) throw nb::python_error();
        return reinterpret_cast<PyTypeObject*>(t);  // kept for the life of the process
    }();
    return type;
}

FunctionObject* new_function() {
    FunctionObject* f = PyObject_GC_New(FunctionObject, function_type());
    if (!f) throw nb::python_error();
    f->vectorcall = nullptr;
    f->native = f->signature = f->name = f->qualname = f->module = f->doc = f->defaults = nullptr;
    f->spec = nullptr;
    f->first = 0;
    f->dict = nullptr;
    return f;
}

}  // namespace

nb::tuple Args::rest_tuple() const {
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(rest_count_));
    if (!t) throw nb::python_error();
    for (size_t i = 0; i < rest_count_; ++i) PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), Py_NewRef(rest_[i]));
    return nb::steal<nb::tuple>(t);
}

nb::dict Args::keywords() const {
    if (!keywords_) return nb::dict();
    PyObject* copy = PyDict_Copy(keywords_);
    if (!copy) throw nb::python_error();
    return nb::steal<nb::dict>(copy);
}

nb::object detail::wrap_native(nb::object native, int first, nb::handle qualname, nb::handle module) {
    FunctionObject* f = new_function();
    f->vectorcall = function_call;
    f->native = native.release().ptr();
    f->first = first;
    f->qualname = Py_NewRef(qualname.ptr());
    f->module = Py_NewRef(module.ptr());
    PyObject_GC_Track(f);
    return nb::steal(reinterpret_cast<PyObject*>(f));
}

namespace {
nb::object made_function(const FunctionName& id, std::span<const Param> params, std::span<const Declared> declared,
                         Body body, vectorcallfunc by_position, void (*flow)(), detail::FlowKind kind) {
    auto spec = std::make_unique<Spec>();
    spec->body = body;
    spec->flow = flow;
    spec->flow_kind = kind;
    bool defaults_started = false;
    for (const Param& p : params) {
        // Interned, like the keyword names of a call site, so binding by name is one pointer comparison.
        nb::object interned = nb::steal(PyUnicode_InternFromString(p.name));
        if (!interned) throw nb::python_error();
        if (spec->keywords_name) raise(PyExc_SystemError, std::string("parameter after **") + p.name);
        if (p.collects_keywords) {
            spec->keywords_name = interned;
            continue;
        }
        if (p.collects) {
            spec->rest_name = interned;
            continue;
        }
        if (spec->rest_name) raise(PyExc_SystemError, std::string("parameter after *") + p.name);
        if (p.default_value) defaults_started = true;
        else if (defaults_started)
            raise(PyExc_SystemError, std::string("required parameter after a default: ") + p.name);
        spec->names.push_back(interned);
        spec->defaults.push_back(p.default_value);
        if (!p.default_value) spec->first_default = static_cast<Py_ssize_t>(spec->names.size());
    }
    for (const Declared& d : declared) spec->annotations[d.name] = d.type;

    // __defaults__ is one tuple, as a `def` makes it.
    Py_ssize_t count = static_cast<Py_ssize_t>(spec->names.size());
    nb::object defaults = nb::none();
    if (spec->first_default < count) {
        nb::list values;
        for (Py_ssize_t i = spec->first_default; i < count; ++i) values.append(spec->defaults[i]);
        defaults = nb::tuple(values);
    }

    FunctionObject* f = new_function();
    nb::object result = nb::steal(reinterpret_cast<PyObject*>(f));
    // A body without `**kwargs` may be entered straight by position (its entry makes `*args` itself);
    // every call it does not take comes back to the binding.
    f->vectorcall = by_position && !spec->keywords_name ? by_position : detail::bound_call;
    f->spec = spec.release();
    f->name = nb::str(id.name).release().ptr();
    f->qualname = Py_NewRef(id.qualname.ptr());
    f->module = Py_NewRef(id.module.ptr());
    if (id.doc) f->doc = nb::str(id.doc).release().ptr();
    f->defaults = defaults.release().ptr();
    PyObject_GC_Track(f);
    return result;
}

}  // namespace

nb::object detail::make_body_function(const FunctionName& id, std::span<const Param> params,
                                      std::span<const Declared> declared, Body body, vectorcallfunc by_position) {
    return made_function(id, params, declared, body, by_position, nullptr, detail::FlowKind{});
}

nb::object detail::make_flow_function(const FunctionName& id, std::span<const Param> params,
                                      std::span<const Declared> declared, void (*flow)(), FlowKind kind) {
    return made_function(id, params, declared, nullptr, nullptr, flow, kind);
}

}  // namespace nvx
