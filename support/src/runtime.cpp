// Imports, text conversion, assertions, standard streams and the environment.
#include "nvx/nvx.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace nvx {

void detail::attach(nanobind::detail::nb_internals* internals) {
    nanobind::detail::init_singletons();
    nanobind::detail::internals = internals;
    static nanobind::detail::nb_internals* started = nullptr;  // every module shares one state
    if (started == internals) return;
    started = internals;
    // Modules and the classes they build are kept for the process on purpose, so
    // nanobind's report of them at exit says nothing; the collector tests guard
    // against real leaks.
    nb::set_leak_warnings(false);
    register_exception_translator();
}

namespace {

// The interned text of a name the code gives as C text (a literal nearly always:
// global("WrangleC2"), getattr_or(o, "dtype", …)), kept by the text's address and
// checked against the text, so a name at a reused address is made anew (a slot
// taken by another name drops its text: callers hold their own reference). A lookup
// then skips making, hashing and comparing a new text, and the type's attribute
// cache, which keys on interned names, serves it. Under the GIL.
nb::object name_text(const char* name) {
    // No name: a caller's failed conversion to C text (nb::str::c_str() of a
    // lone surrogate gives null with the UnicodeEncodeError set), raised here
    // rather than read.
    if (!name) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "a name was looked up without its text");
        throw nb::python_error();
    }
    struct Slot {
        const char* at;
        PyObject* text;
    };
    static Slot slots[1024];
    Slot& slot = slots[(reinterpret_cast<uintptr_t>(name) * 0x9E3779B97F4A7C15u) >> 54];  // 1024 slots
    if (slot.at == name && std::strcmp(PyUnicode_AsUTF8(slot.text), name) == 0) return nb::borrow(slot.text);
    PyObject* text = PyUnicode_InternFromString(name);
    if (!text) throw nb::python_error();
    Py_XSETREF(slot.text, text);
    slot.at = name;
    return nb::borrow(text);
}

// The optional libraries, by the top-level module a missing import names, and the extra that installs each.
struct Extra {
    const char* module;
    const char* extra;
};
constexpr Extra extras[] = {
    {"dask", "dask"}, {"distributed", "dask"}, {"pyspark", "spark"},    {"py4j", "spark"},     {"duckdb", "sql"},
    {"boto3", "aws"}, {"botocore", "aws"},     {"IPython", "notebook"}, {"streamlit", "apps"}, {"mlflow", "tracking"},
};

// Whether the top-level package `top` is missing: blocked (None in sys.modules) or nowhere to be found.
bool package_missing(nb::handle top) {
    PyObject* loaded = PyDict_GetItemWithError(PySys_GetObject("modules"), top.ptr());
    if (loaded) return loaded == Py_None;
    if (PyErr_Occurred()) throw nb::python_error();
    return import_attr("importlib.util", "find_spec")(top).is_none();
}

// The import that just failed, as it failed, unless it failed for want of an optional library (the library
// itself is missing, not a module inside it or one it needs): then a ModuleNotFoundError of the same name,
// the original its cause, that says which extra to install.
[[noreturn]] void raise_missing_extra() {
    nb::python_error failure;
    if (!failure.matches(PyExc_ModuleNotFoundError)) throw failure;
    nb::object missing = getattr_or(failure.value(), "name", nb::none());
    if (!PyUnicode_Check(missing.ptr())) throw failure;
    nb::object top = missing.attr("partition")(".")[0];
    for (const Extra& e : extras) {
        if (!PyUnicode_Check(top.ptr()) || PyUnicode_CompareWithASCIIString(top.ptr(), e.module) != 0) continue;
        if (!top.equal(missing) && !package_missing(top)) throw failure;
        nb::object message = (Text() << failure.value() << "; this call needs the optional '" << e.extra
                                     << "' dependencies: pip install norvanecore[" << e.extra << "]")
                                 .done();
        nb::object exc = nb::handle(PyExc_ModuleNotFoundError)(message, "name"_a = missing);
        PyException_SetCause(exc.ptr(), nb::borrow(failure.value()).release().ptr());
        PyException_SetContext(exc.ptr(), nb::borrow(failure.value()).release().ptr());
        PyErr_SetObject(PyExc_ModuleNotFoundError, exc.ptr());
        throw nb::python_error();
    }
    throw failure;
}

}  // namespace

// Through the import machinery itself (what builtins.__import__ calls), not the
// frame's __import__: callers may run under globals whose built-ins are empty
// (formulas are evaluated so). sys.modules is consulted at every call, as
// `import x` inside a Python function does, so a replaced module is honoured.
nb::object import_module(const char* name) {
    nb::object full = name_text(name);
    PyObject* top = PyImport_ImportModuleLevelObject(full.ptr(), nullptr, nullptr, nullptr, 0);
    if (!top) raise_missing_extra();
    if (!std::strchr(name, '.')) return nb::steal(top);
    Py_DECREF(top);  // the top-level package; the submodule is the one wanted
    PyObject* mod = PyImport_GetModule(full.ptr());
    if (!mod) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, full.ptr());  // as PyImport_Import does
        throw nb::python_error();
    }
    return nb::steal(mod);
}

nb::object import_attr(const char* module, const char* attr) { return import_module(module).attr(name_text(attr)); }

int major_version(const char* module) { return std::atoi(utf8(import_attr(module, "__version__")).c_str()); }

nb::object package_module(const char* short_name) {
    std::string full = std::string("norvanecore.") + short_name;
    return import_module(full.c_str());
}

nb::object module_global(nb::handle module, const char* name) {
    nb::object name_key = name_text(name);
    PyObject* key = name_key.ptr();
    PyObject* globals = PyModule_GetDict(module.ptr());
    PyObject* v = globals ? PyDict_GetItemWithError(globals, key) : nullptr;
    if (!v && !PyErr_Occurred()) v = PyDict_GetItemWithError(PyEval_GetBuiltins(), key);
    if (!v) {
        if (PyErr_Occurred()) throw nb::python_error();
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw nb::python_error();
    }
    return nb::borrow(v);
}

nb::object loaded_module(nb::handle name) {
    PyObject* m = PyImport_GetModule(name.ptr());
    if (!m) {
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::object();
    }
    // None there blocks the import: no such module is loaded (an import gives its ModuleNotFoundError).
    if (m == Py_None) {
        Py_DECREF(m);
        return nb::object();
    }
    return nb::steal(m);
}

nb::object loaded_module(const char* name) { return loaded_module(name_text(name)); }

nb::object getattr_or(nb::handle o, nb::handle name, nb::handle fallback) {
    PyObject* value = nullptr;
    // 1: found; 0: AttributeError, cleared; -1: any other error, left set.
    int r = PyObject_GetOptionalAttr(o.ptr(), name.ptr(), &value);
    if (r < 0) throw nb::python_error();
    return r ? nb::steal(value) : nb::borrow(fallback);
}
nb::object getattr_or(nb::handle o, const char* name, nb::handle fallback) {
    return getattr_or(o, name_text(name), fallback);
}

bool has_attr(nb::handle o, nb::handle name) {
    PyObject* value = nullptr;
    int r = PyObject_GetOptionalAttr(o.ptr(), name.ptr(), &value);
    if (r < 0) throw nb::python_error();
    Py_XDECREF(value);
    return r == 1;
}
bool has_attr(nb::handle o, const char* name) { return has_attr(o, name_text(name)); }

double float_value(nb::handle number) {
    double d = PyFloat_AsDouble(number.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return d;
}

void from_import(nb::handle module, const char* from, std::initializer_list<const char*> names) {
    nb::object source = import_module(from);
    for (const char* name : names) {
        PyObject* value = PyObject_GetAttrString(source.ptr(), name);
        if (!value) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();
            nb::object file = getattr_or(source, "__file__", nb::none());
            // The module's file is a path: kept as Python text (it may not be UTF-8).
            Text message;
            message << "cannot import name '" << name << "' from '" << from << "' (";
            if (file.is_none()) message << "unknown location";
            else message << file;
            message << ")";
            nb::object exc = nb::handle(PyExc_ImportError)(message.done(), "name"_a = from, "path"_a = file);
            PyErr_SetObject(PyExc_ImportError, exc.ptr());
            throw nb::python_error();
        }
        if (PyObject_SetAttrString(module.ptr(), name, value) != 0) {
            Py_DECREF(value);
            throw nb::python_error();
        }
        Py_DECREF(value);
    }
}

nb::str str(nb::handle o) {
    PyObject* out = PyObject_Str(o.ptr());
    if (!out) throw nb::python_error();
    return nb::steal<nb::str>(out);
}

nb::str formatted(nb::handle o) {
    PyObject* out = PyObject_Format(o.ptr(), nullptr);
    if (!out) throw nb::python_error();
    return nb::steal<nb::str>(out);
}

std::string utf8(nb::handle o) {
    nb::str s = nb::str(o);
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) throw nb::python_error();
    return std::string(p, static_cast<size_t>(n));
}

std::string utf8_repr(nb::handle o) {
    nb::object r = nb::steal(PyObject_Repr(o.ptr()));
    if (!r) throw nb::python_error();
    return utf8(r);
}

std::string class_name(nb::handle o) { return utf8(nb::handle((PyObject*)Py_TYPE(o.ptr())).attr("__name__")); }

bool is_nonempty_text(nb::handle o) { return o && PyUnicode_Check(o.ptr()) && PyUnicode_GET_LENGTH(o.ptr()) > 0; }

bool truthy(nb::handle o) {
    if (!o || o.is_none()) return false;
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool contains(nb::handle container, nb::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool equals(nb::handle a, nb::handle b) { return truthy(checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ))); }
bool greater(nb::handle a, nb::handle b) { return truthy(checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_GT))); }
bool less(nb::handle a, nb::handle b) { return truthy(checked(PyObject_RichCompare(a.ptr(), b.ptr(), Py_LT))); }

bool is_instance(nb::handle o, nb::handle cls) {
    int r = PyObject_IsInstance(o.ptr(), cls.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

void check_signals() {
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
}

bool assertions_enabled() {
    // sys.flags cannot change once the interpreter runs, so one read serves.
    static const bool enabled = nb::cast<int>(import_attr("sys", "flags").attr("optimize")) == 0;
    return enabled;
}

bool docstrings_kept() {
    static const bool kept = nb::cast<int>(import_attr("sys", "flags").attr("optimize")) < 2;
    return kept;
}

void check(bool cond, std::string_view message) {
    if (!cond && assertions_enabled()) raise(PyExc_AssertionError, message);
}

void print(Stream s, std::initializer_list<nb::handle> values) {
    nb::object file = import_attr("sys", s == Stream::out ? "stdout" : "stderr");
    nb::tuple args = nb::steal<nb::tuple>(checked(PyTuple_New(static_cast<Py_ssize_t>(values.size()))).release());
    Py_ssize_t i = 0;
    for (nb::handle v : values) PyTuple_SET_ITEM(args.ptr(), i++, nb::borrow(v).release().ptr());
    nb::dict kw;
    kw["file"] = file;
    import_attr("builtins", "print")(*args, **kw);
}

static nb::object environ() { return import_attr("os", "environ"); }

std::optional<nb::str> getenv(const char* name) {
    nb::object v = environ().attr("get")(name);
    if (v.is_none()) return std::nullopt;
    return nb::borrow<nb::str>(v);
}

bool has_env(const char* name) { return contains(environ(), name); }

void setenv(const char* name, nb::handle value) { environ()[name] = value; }

void unsetenv(const char* name) { environ().attr("pop")(name, nb::none()); }

nb::str read_text(nb::handle path, const char* errors) {
    nb::object f = import_attr("builtins", "open")(path, "r", "errors"_a = errors);
    nb::str out;
    try {
        out = nvx::str(f.attr("read")());
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
    return out;
}

void write_text(nb::handle path, nb::handle content) {
    nb::object f = import_attr("builtins", "open")(path, "w");
    try {
        f.attr("write")(content);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
}

nb::object path_join(std::initializer_list<nb::handle> parts) {
    nb::tuple args = nb::steal<nb::tuple>(checked(PyTuple_New(static_cast<Py_ssize_t>(parts.size()))).release());
    Py_ssize_t i = 0;
    for (nb::handle v : parts) PyTuple_SET_ITEM(args.ptr(), i++, nb::borrow(v).release().ptr());
    return import_attr("os.path", "join")(*args);
}

bool path_exists(nb::handle path) { return nb::cast<bool>(import_attr("os.path", "exists")(path)); }

nb::object home_dir() { return import_attr("os.path", "expanduser")("~"); }

}  // namespace nvx
