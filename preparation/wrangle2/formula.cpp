// Formula functions: callable objects that bind their arguments the way a
// Python function does (by position or by parameter name, defaults, a `*args`
// parameter, the interpreter's own TypeError messages) and carry a name, a
// qualified name, a module, declared types as texts and a signature.
//
// nanobind's function objects are immutable and bind with their own rules and
// messages; a small C type with vectorcall gives the Python surface exactly
// and keeps a row-wise call to one C++ call with no Python frame.
#include "preparation/wrangle2/wrangle2.hpp"

#include <memory>
#include <new>

namespace nvx::wrangle2 {

namespace {

// What a function's parameters look like, filled once by make_function and only read afterwards.
// `names` and `defaults` run in parallel; for (a, b=1, *rest) they hold two entries each, the
// first default null, first_default is 1 and rest_name is set.
struct Signature {
    std::vector<nb::object> names;     // parameter names, in order (str)
    std::vector<nb::object> defaults;  // the default of each parameter, or a null object
    // Equals names.size() when no parameter has a default, so the parameters before it are exactly
    // the required ones.
    Py_ssize_t first_default = 0;      // index of the first parameter with a default
    // Kept out of `names`, so the parameter count excludes it and a keyword of that name is
    // unexpected.
    nb::object rest_name;              // the `*args` parameter's name, or a null object
    // Keyed by parameter name, with the result's type under "return".
    nb::dict annotations;
    Body body = nullptr;
};

// Allocated by PyObject_New, which runs no C++ constructors, so every field is a raw pointer that
// make_function sets and formula_dealloc releases.
struct FormulaObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    // Owned, and deleted with the object.
    Signature* sig;
};

// Null until define_function_type has run, which must therefore come before the first
// make_function.
PyTypeObject* FormulaType = nullptr;

// The size of the slot array in formula_call. make_function refuses longer lists, so the call path
// needs no bounds check; a `*args` parameter does not count.
constexpr Py_ssize_t kMaxParams = 8;

// Returns null so that a caller can set the error and leave in one statement.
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

// With three parameters, one of them with a default, and four values given: "takes from 2 to 3
// positional arguments but 4 were given".
PyObject* too_many_positional(const FormulaObject* f, Py_ssize_t given) {
    const Signature& s = *f->sig;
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

// Gives the index of the parameter named `key`, or -1. Identity is tried over all the names first,
// since both sides are normally interned; the second pass compares texts for a keyword built at
// run time.
Py_ssize_t find_param(const Signature& s, PyObject* key) {
    Py_ssize_t count = static_cast<Py_ssize_t>(s.names.size());
    for (Py_ssize_t i = 0; i < count; ++i)
        if (s.names[i].ptr() == key) return i;
    for (Py_ssize_t i = 0; i < count; ++i) {
        int eq = PyObject_RichCompareBool(s.names[i].ptr(), key, Py_EQ);
        // A failed comparison counts as no match, and its error must not stay set while the call
        // goes on.
        if (eq < 0) PyErr_Clear();
        if (eq > 0) return i;
    }
    return -1;
}

// Enters the body and stops C++ exceptions here, as none may unwind into the interpreter's C
// frames. The result's reference passes to the caller.
PyObject* run(const FormulaObject* f, const Args& args) {
    try {
        return f->sig->body(args).release().ptr();
    } catch (...) {
        set_error_from_cpp(PyExc_SystemError);
    }
    return nullptr;
}

// Binds into `slots`: positional values, then keywords, then defaults. For (a, b, c=0) called as
// f(1, c=5), slots[0] is 1, the keyword fills slots[2] from args[1], and slots[1] stays null, so
// 'b' is reported missing. The slots hold borrowed references, kept alive by the caller's array
// and the signature.
PyObject* formula_call(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const auto* f = reinterpret_cast<const FormulaObject*>(callable);
    const Signature& s = *f->sig;
    const Py_ssize_t count = static_cast<Py_ssize_t>(s.names.size());
    // The raw count may carry the vectorcall offset flag in its top bit, which has to be masked
    // off.
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const bool collects = static_cast<bool>(s.rest_name);

    // The common call: every parameter given by position, nothing more.
    if (!kwnames && nargs == count) return run(f, Args(args, count, nullptr, 0));

    // Null marks a parameter not yet bound; the duplicate, missing and default steps all rely on
    // it.
    PyObject* slots[kMaxParams] = {};
    // Capped at the parameter count so that surplus values cannot run past the slots; they stay in
    // `args`.
    Py_ssize_t positional = nargs < count ? nargs : count;
    for (Py_ssize_t i = 0; i < positional; ++i) slots[i] = args[i];

    // Keywords first, as the interpreter checks them.
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t i = find_param(s, key);
        // The caller's keyword goes into the message as a Python text (it may hold a lone surrogate).
        if (i < 0) {
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, key);
            return nullptr;
        }
        if (slots[i]) return type_error(f->qualname, " got multiple values for argument " + quoted(key));
        // Keyword values follow all the positional ones, so the offset is the full nargs, not the
        // capped count.
        slots[i] = args[nargs + k];
    }
    if (nargs > count && !collects) return too_many_positional(f, nargs);

    std::vector<nb::handle> missing;
    // Slots below `positional` are filled already; a keyword may have filled later ones.
    for (Py_ssize_t i = positional; i < s.first_default; ++i)
        if (!slots[i]) missing.push_back(s.names[i]);
    if (!missing.empty())
        return type_error(f->qualname, " missing " + std::to_string(missing.size()) + " required positional argument" +
                                           (missing.size() == 1 ? "" : "s") + ": " + name_list(missing));
    for (Py_ssize_t i = s.first_default; i < count; ++i)
        if (!slots[i]) slots[i] = s.defaults[i].ptr();

    // Reached only with a `*args` parameter; the surplus is passed as a pointer into the caller's
    // array.
    if (nargs > count) return run(f, Args(slots, count, args + count, nargs - count));
    return run(f, Args(slots, count, nullptr, 0));
}

// An instance of a heap type holds a reference to its type. It is dropped last, because tp_free is
// still read from the type.
void formula_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FormulaObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    Py_XDECREF(f->name);
    Py_XDECREF(f->qualname);
    Py_XDECREF(f->module);
    delete f->sig;
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* formula_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", reinterpret_cast<FormulaObject*>(self)->qualname, self);
}

FormulaObject* as_formula(PyObject* self) { return reinterpret_cast<FormulaObject*>(self); }

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_formula(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_formula(self)->qualname); }
PyObject* get_module(PyObject* self, void*) { return Py_NewRef(as_formula(self)->module); }
PyObject* get_doc(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

// A copy, so that no caller can change the declared types the class holds.
PyObject* get_annotations(PyObject* self, void*) { return PyDict_Copy(as_formula(self)->sig->annotations.ptr()); }

// Covers only the trailing parameters that have defaults: (a, b=1, c=2) gives (1, 2), and no
// defaults give None, as for a Python function.
PyObject* get_defaults(PyObject* self, void*) {
    const Signature& s = *as_formula(self)->sig;
    Py_ssize_t count = static_cast<Py_ssize_t>(s.names.size());
    if (s.first_default == count) Py_RETURN_NONE;
    PyObject* t = PyTuple_New(count - s.first_default);
    if (!t) return nullptr;
    for (Py_ssize_t i = s.first_default; i < count; ++i)
        PyTuple_SET_ITEM(t, i - s.first_default, Py_NewRef(s.defaults[i].ptr()));
    return t;
}

// inspect.signature() reads this: the parameters, their defaults and the
// declared types, built when asked for.
PyObject* get_signature(PyObject* self, void*) {
    try {
        const Signature& s = *as_formula(self)->sig;
        nb::object inspect = import_module("inspect");
        nb::object parameter = inspect.attr("Parameter");
        nb::object empty = parameter.attr("empty");
        // The look-up gives null both for an absent name and for an error, so the error state
        // tells them apart.
        auto declared = [&](nb::handle name) -> nb::object {
            PyObject* t = PyDict_GetItemWithError(s.annotations.ptr(), name.ptr());
            if (!t && PyErr_Occurred()) throw nb::python_error();
            return t ? nb::borrow(t) : empty;
        };
        nb::list params;
        for (size_t i = 0; i < s.names.size(); ++i) {
            // A null default means required; a default of None is a real object and is shown as
            // such.
            nb::object def = s.defaults[i] ? s.defaults[i] : empty;
            params.append(parameter(s.names[i], parameter.attr("POSITIONAL_OR_KEYWORD"), "default"_a = def,
                                    "annotation"_a = declared(s.names[i])));
        }
        if (s.rest_name)
            params.append(parameter(s.rest_name, parameter.attr("VAR_POSITIONAL"),
                                    "annotation"_a = declared(s.rest_name)));
        nb::object ret = declared(nb::str("return"));
        return inspect.attr("Signature")(params, "return_annotation"_a = ret).release().ptr();
    } catch (nb::python_error& e) {
        e.restore();
        return nullptr;
    }
}

PyGetSetDef formula_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A type made from a spec tells the interpreter through this member where each instance keeps its
// vectorcall pointer.
PyMemberDef formula_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, static_cast<Py_ssize_t>(offsetof(FormulaObject, vectorcall)),
     Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

// PyTuple_SET_ITEM steals a reference, so each borrowed value gets a new one first.
nb::tuple Args::rest_tuple() const {
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(rest_count_));
    if (!t) throw nb::python_error();
    for (size_t i = 0; i < rest_count_; ++i) PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), Py_NewRef(rest_[i]));
    return nb::steal<nb::tuple>(t);
}

void define_function_type(nb::module_& m) {
    // PyVectorcall_Call turns a tuple-and-dict call into a vectorcall, so both ways of calling
    // bind in formula_call.
    static PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(formula_dealloc)},
        {Py_tp_repr, reinterpret_cast<void*>(formula_repr)},
        {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
        {Py_tp_getset, formula_getset},
        {Py_tp_members, formula_members},
        {0, nullptr},
    };
    // Instantiation from Python is disallowed, so no object exists without the signature that
    // make_function gives it.
    static PyType_Spec spec = {
        "norvanecore.wrangle2.FormulaFunction",
        static_cast<int>(sizeof(FormulaObject)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    PyObject* type = PyType_FromModuleAndSpec(m.ptr(), &spec, nullptr);
    if (!type) throw nb::python_error();
    FormulaType = reinterpret_cast<PyTypeObject*>(type);  // kept for the life of the process
}

// A null object means no default, which is distinct from a default of None.
static nb::object param_default(const Param& p) {
    switch (p.kind) {
    case Param::Kind::int_default: return nb::int_(p.int_value);
    case Param::Kind::none_default: return nb::none();
    case Param::Kind::text_default: return nb::str(p.text_value);
    default: return nb::object();
    }
}

// Checks the parameter list while building the signature, so that formula_call can rely on its
// order and length.
nb::object make_function(const char* name, const std::string& qualname, std::initializer_list<Param> params,
                         std::initializer_list<Declared> declared, Body body) {
    auto sig = std::make_unique<Signature>();
    sig->body = body;
    bool defaults_started = false;
    for (const Param& p : params) {
        // Interned, like the keyword names of a call site, so binding by name is one pointer comparison.
        nb::object interned = nb::steal(PyUnicode_InternFromString(p.name));
        if (!interned) throw nb::python_error();
        if (p.kind == Param::Kind::rest) {
            sig->rest_name = interned;
            continue;
        }
        if (sig->rest_name) raise(PyExc_SystemError, std::string("parameter after *") + p.name);
        nb::object def = param_default(p);
        // Once a default is seen, every later parameter needs one; this keeps the defaults from
        // first_default on non-null.
        if (def) defaults_started = true;
        else if (defaults_started) raise(PyExc_SystemError, std::string("required parameter after a default: ") + p.name);
        sig->names.push_back(interned);
        sig->defaults.push_back(def);
        // Moves past each required parameter: for (a, b, c=1) it goes to 1, then 2, and stays
        // there.
        if (!def) sig->first_default = static_cast<Py_ssize_t>(sig->names.size());
    }
    if (sig->names.size() > static_cast<size_t>(kMaxParams)) raise(PyExc_SystemError, "too many parameters");
    for (const Declared& d : declared) sig->annotations[d.name] = d.type;

    FormulaObject* f = PyObject_New(FormulaObject, FormulaType);
    if (!f) throw nb::python_error();
    f->vectorcall = formula_call;
    // Nulled before `result` takes ownership: if making one of the texts below throws,
    // formula_dealloc runs on a partly filled object.
    f->name = nullptr;
    f->qualname = nullptr;
    f->module = nullptr;
    f->sig = sig.release();
    nb::object result = nb::steal(reinterpret_cast<PyObject*>(f));
    f->name = nb::str(name).release().ptr();
    f->qualname = text(qualname).release().ptr();
    f->module = nb::object(module_global(Module, "__name__")).release().ptr();
    return result;
}

}  // namespace nvx::wrangle2
