// Python classes and enumerations defined from C++.
#include "nvx/nvx.hpp"

#include <cctype>

namespace nvx {

ClassBuilder::ClassBuilder(nb::handle module, const char* name, nb::tuple bases,
                           nb::handle metaclass, const char* doc) {
    nb::dict ns;
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = name;
    if (doc) ns["__doc__"] = doc;
    nb::handle meta = metaclass ? metaclass : nb::handle((PyObject*)&PyType_Type);
    cls_ = meta(name, bases, ns);
    cls_.inc_ref();  // kept: C++ code holds plain handles to it
    module.attr(name) = cls_;
}

void ClassBuilder::put(const char* name, nb::handle value) {
    if (PyObject_SetAttrString(cls_.ptr(), name, value.ptr()) != 0) throw nb::python_error();
}

nb::handle ClassBuilder::scope_for(const char* name) const {
    // nanobind would try to chain an overload onto an inherited attribute of
    // the same name; such functions go without a scope instead.
    if (name[0] != '_' && nb::hasattr(cls_, name)) return nb::handle();
    return cls_;
}

nb::object ClassBuilder::wrap(const char* builtin, nb::handle f) {
    return import_attr("builtins", builtin)(f);
}

nb::object ClassBuilder::make_property(nb::handle getter, nb::handle setter) {
    return import_attr("builtins", "property")(getter, setter);
}

nb::object EnumBuilder::create(nb::handle module, const char* name, EnumBase base,
                               const std::vector<Member>& members) {
    nb::object enum_mod = import_module("enum");
    nb::object meta = enum_mod.attr("EnumType");
    nb::tuple bases = base == EnumBase::str
        ? nb::make_tuple(nb::handle((PyObject*)&PyUnicode_Type), enum_mod.attr("Enum"))
        : nb::make_tuple(enum_mod.attr("Enum"));
    nb::object ns = meta.attr("__prepare__")(name, bases);
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = name;
    for (const Member& m : members) ns[m.name] = m.value;
    nb::object cls = meta(name, bases, ns);
    module.attr(name) = cls;
    return cls;
}

static std::vector<EnumBuilder::Member> self_named(std::initializer_list<const char*> names) {
    std::vector<EnumBuilder::Member> out;
    for (const char* n : names) out.push_back({n, nb::str(n)});
    return out;
}

EnumBuilder::EnumBuilder(nb::handle module, const char* name, EnumBase base, const std::vector<Member>& members)
    : ClassBuilder(create(module, name, base, members)) {}

EnumBuilder::EnumBuilder(nb::handle module, const char* name, EnumBase base, std::initializer_list<const char*> names)
    : EnumBuilder(module, name, base, self_named(names)) {}

static nb::object upper_text(nb::handle v) { return nb::str(v).attr("upper")(); }

nb::object EnumBuilder::from_value(nb::handle cls, nb::handle value) {
    nb::object wanted = upper_text(nb::hasattr(value, "value") ? value.attr("value") : nb::borrow(value));
    for (nb::handle member : cls)
        if (upper_text(member.attr("value")).equal(wanted)) return nb::borrow(member);
    raise_text(PyExc_ValueError, nb::str("{} is not a valid {}").format(value, cls));
}

EnumBuilder& EnumBuilder::upper_text_form() {
    method("__str__", [](nb::handle self) { return upper_text(self.attr("value")); });
    return *this;
}

EnumBuilder& EnumBuilder::from_value_any_case() {
    classmethod("from_value", &EnumBuilder::from_value, "value"_a.none());
    return *this;
}

ClassBuilder::ClassBuilder(nb::object existing) : cls_(std::move(existing)) { cls_.inc_ref(); }

// ---------------------------------------------------------------------------
// Function objects inspect can read
// ---------------------------------------------------------------------------

namespace {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* native;     // the nanobind function that does the work
    PyObject* signature;  // inspect.Signature, built when first asked for
    PyObject* qualname;   // "Cls.name"
    PyObject* module;     // the class's module name
    int first;            // ClassBuilder::First
};

FunctionObject* as_function(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

PyObject* function_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return PyObject_Vectorcall(as_function(self)->native, args, nargsf, kwnames);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_function(self)->native);
    Py_VISIT(as_function(self)->signature);
    Py_VISIT(as_function(self)->qualname);
    Py_VISIT(as_function(self)->module);
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int function_clear(PyObject* self) {
    Py_CLEAR(as_function(self)->native);
    Py_CLEAR(as_function(self)->signature);
    Py_CLEAR(as_function(self)->qualname);
    Py_CLEAR(as_function(self)->module);
    return 0;
}

void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    function_clear(self);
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

    struct Param { std::string name; nb::object kind, annotation, default_; };
    std::vector<Param> params;
    bool keyword_only_now = false;
    for (std::string_view p : split_params(std::string_view(sig).substr(open + 1, close - open - 1))) {
        if (p == "/") {
            for (Param& q : params) q.kind = positional_only;
            continue;
        }
        if (p == "*") { keyword_only_now = true; continue; }
        Param q;
        q.kind = keyword_only_now ? keyword_only : positional_or_keyword;
        if (p.starts_with("**")) { q.kind = var_keyword; p.remove_prefix(2); }
        else if (p.starts_with("*")) { q.kind = var_positional; p.remove_prefix(1); keyword_only_now = true; }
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

PyObject* get_signature(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    if (!f->signature) {
        try {
            f->signature = build_signature(self).release().ptr();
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
// descriptors, which would shadow the type's own __module__ and __doc__.
PyObject* function_getattro(PyObject* self, PyObject* name) {
    if (PyUnicode_Check(name)) {
        for (auto [attr, value] : {std::pair{"__qualname__", as_function(self)->qualname},
                                   std::pair{"__module__", as_function(self)->module}})
            if (PyUnicode_CompareWithASCIIString(name, attr) == 0)
                return value ? Py_NewRef(value) : native_attr(nullptr, attr);
        if (PyUnicode_CompareWithASCIIString(name, "__name__") == 0) return native_attr(self, "__name__");
        if (PyUnicode_CompareWithASCIIString(name, "__doc__") == 0) return get_doc(self);
    }
    return PyObject_GenericGetAttr(self, name);
}

PyGetSetDef function_getset[] = {
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, static_cast<Py_ssize_t>(offsetof(FunctionObject, vectorcall)),
     Py_READONLY, nullptr},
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
            {Py_tp_getset, function_getset},
            {Py_tp_members, function_members},
            {0, nullptr},
        };
        static PyType_Spec spec = {
            "norvanecore.function", sizeof(FunctionObject), 0,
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

}  // namespace

nb::object ClassBuilder::inspectable(nb::object native_function, First first, const char* name) const {
    nb::object qualname = (Text() << cls_.attr("__qualname__") << "." << name).done();
    nb::object module = cls_.attr("__module__");
    PyTypeObject* type = function_type();
    FunctionObject* f = PyObject_GC_New(FunctionObject, type);
    if (!f) throw nb::python_error();
    f->vectorcall = function_call;
    f->native = native_function.release().ptr();
    f->signature = nullptr;
    f->first = static_cast<int>(first);
    f->qualname = qualname.release().ptr();
    f->module = module.release().ptr();
    PyObject_GC_Track(f);
    return nb::steal(reinterpret_cast<PyObject*>(f));
}

}  // namespace nvx
