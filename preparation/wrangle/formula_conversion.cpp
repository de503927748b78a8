// What a formula step asks before it compiles: whether every function the formula calls has a twin (which makes
// the step column-wise or row-wise) and the text of that form.
//
// Both go through the class's operations (_find_f, _has_fast_f, _validate_eval and the two rewritings), read at
// call time, so subclasses and patches take effect. While those are the class's own and the record type is as the
// module was made with (keep_own_steps, at load), the answers come from the catalogue read in place and from the
// texts earlier steps converted (bounded stores): a step repeats no work whose answer is known, and a changed
// catalogue, engine, row count or operation makes another text.
#include "preparation/wrangle/formula.hpp"

#include <cstring>

namespace nvx::wrangle {

namespace {

// What the class and its module are made with: the class's own rewriting and
// look-up steps, and the record type with the version tag it had (any change
// to the class, its __init__ replaced, gives it a new one).
struct OwnSteps {
    PyObject* validate = nullptr;
    PyObject* columns = nullptr;
    PyObject* functions = nullptr;
    PyObject* find = nullptr;
    PyObject* has_fast = nullptr;
    PyObject* record = nullptr;
    unsigned int record_version = 0;
    PyObject* engines = nullptr;           // NVXEng
    PyObject* engine_text_form = nullptr;  // its __str__
};
OwnSteps& own_steps() {
    static OwnSteps own;
    return own;
}

// Whether NVXFunction(row) is sure to be made without error and without
// running code of the row's own: a list of at least eight items whose
// parameter list (item 6) is a list of lists or tuples starting with texts,
// no two of them naming the same parameter (the record's constructor refuses
// those). Its fields are then the row's items, its `name` item 1.
bool bare_names_equal(PyObject* a, PyObject* b) {
    // Equal once "*" and "!" are taken out, as the constructor compares them.
    const Py_ssize_t na = PyUnicode_GET_LENGTH(a), nb_ = PyUnicode_GET_LENGTH(b);
    const int ka = PyUnicode_KIND(a), kb = PyUnicode_KIND(b);
    const void *da = PyUnicode_DATA(a), *db = PyUnicode_DATA(b);
    Py_ssize_t i = 0, j = 0;
    for (;;) {
        while (i < na && (PyUnicode_READ(ka, da, i) == '*' || PyUnicode_READ(ka, da, i) == '!')) ++i;
        while (j < nb_ && (PyUnicode_READ(kb, db, j) == '*' || PyUnicode_READ(kb, db, j) == '!')) ++j;
        if (i == na || j == nb_) return i == na && j == nb_;
        if (PyUnicode_READ(ka, da, i) != PyUnicode_READ(kb, db, j)) return false;
        ++i, ++j;
    }
}
bool plain_record_row(PyObject* row) {
    if (!PyList_CheckExact(row) || PyList_GET_SIZE(row) < 8) return false;
    PyObject* params = PyList_GET_ITEM(row, 6);
    if (!PyList_CheckExact(params)) return false;
    const Py_ssize_t n = PyList_GET_SIZE(params);
    if (n < 2) return true;  // names are compared only in pairs
    auto first = [&](Py_ssize_t k) -> PyObject* {
        PyObject* p = PyList_GET_ITEM(params, k);
        if (PyList_CheckExact(p) && PyList_GET_SIZE(p) > 0) p = PyList_GET_ITEM(p, 0);
        else if (PyTuple_CheckExact(p) && PyTuple_GET_SIZE(p) > 0) p = PyTuple_GET_ITEM(p, 0);
        else return nullptr;
        return PyUnicode_CheckExact(p) ? p : nullptr;
    };
    for (Py_ssize_t k = 0; k < n; ++k)
        if (!first(k)) return false;
    for (Py_ssize_t a = 0; a + 1 < n; ++a)
        for (Py_ssize_t b = a + 1; b < n; ++b)
            if (bare_names_equal(first(a), first(b))) return false;
    return true;
}

// _all_f_has_fast with the class's own _find_f and _has_fast_f and the record
// type as made: each call's catalogue scan reads the rows in place, where a
// row whose record is sure to be made (above) needs no record (the look-up only
// reads the found record's name). 1 or 0; -1 where a row needs its record made
// or the catalogue is no list, from which token on the caller makes the calls.
int all_have_fast_in_place(nb::handle w, nb::handle names, Py_ssize_t& token) {
    const OwnSteps& own = own_steps();
    if (!own.find) return -1;
    for (; token < PyTuple_GET_SIZE(names.ptr()); ++token) {
        nb::handle name = PyTuple_GET_ITEM(names.ptr(), token);
        // Read at each call, in the order its look-up reads them (a formula
        // without calls reads none); _has_fast_f is read only for a found name.
        if (w.attr(interned<"_find_f">()).ptr() != own.find ||
            getattr_or(w, interned<"_has_fast_f">(), nb::none()).ptr() != own.has_fast)
            return -1;
        nb::object record = global("NVXFunction");
        auto* type = reinterpret_cast<PyTypeObject*>(record.ptr());
        if (record.ptr() != own.record || own.record_version == 0 || type->tp_version_tag != own.record_version)
            return -1;
        nb::object catalogue = global("WrangleC2").attr(interned<"arr_fn">());
        if (!PyList_CheckExact(catalogue.ptr())) return -1;
        PyObject* found = nullptr;
        const Py_ssize_t n = PyList_GET_SIZE(catalogue.ptr());
        for (Py_ssize_t i = 0; i < n && !found; ++i) {
            PyObject* row = PyList_GET_ITEM(catalogue.ptr(), i);
            if (!plain_record_row(row)) return -1;
            PyObject* row_name = PyList_GET_ITEM(row, 1);
            if (!PyUnicode_CheckExact(row_name)) return -1;  // its == may run code: the record's own call
            if (PyUnicode_Compare(row_name, name.ptr()) == 0) found = row_name;
        }
        if (!found) continue;
        if (!truthy(has_fast_f(found))) return 0;
    }
    return 1;
}

}  // namespace

nb::object has_fast_f(nb::handle f_name) {
    nb::object full;
    if (PyUnicode_CheckExact(f_name.ptr()) && PyUnicode_IS_ASCII(f_name.ptr())) {
        // The names made before (a name's twin is asked at every step), a bounded store.
        static PyObject* made = checked(PyDict_New()).release().ptr();
        if (PyObject* known = PyDict_GetItemWithError(made, f_name.ptr()))
            return nb::bool_(PyObject_HasAttr(global("WrangleC2").ptr(), known) == 1);
        if (PyErr_Occurred()) throw nb::python_error();
        // What replace(".", "_").lower() gives an ASCII text, made here.
        const Py_ssize_t n = PyUnicode_GET_LENGTH(f_name.ptr());
        const auto* name = static_cast<const unsigned char*>(PyUnicode_DATA(f_name.ptr()));
        full = checked(PyUnicode_New(n + 9, 127));
        auto* out = static_cast<unsigned char*>(PyUnicode_DATA(full.ptr()));
        std::memcpy(out, "nvx_", 4);
        for (Py_ssize_t i = 0; i < n; ++i) {
            unsigned char c = name[i];
            out[4 + i] = c == '.' ? '_' : (c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c);
        }
        std::memcpy(out + 4 + n, "_fast", 5);
        // Interned, the class's attribute cache answers the look-up.
        PyObject* text = full.release().ptr();
        PyUnicode_InternInPlace(&text);
        full = nb::steal(text);
        if (PyDict_GET_SIZE(made) >= 1024) PyDict_Clear(made);
        if (PyDict_SetItem(made, f_name.ptr(), full.ptr()) < 0) throw nb::python_error();
    } else {
        nb::object member = nvx::str(f_name).attr("replace")(".", "_").attr("lower")();
        full = (Text() << "nvx_" << member << "_fast").done();
    }
    return nb::bool_(PyObject_HasAttr(global("WrangleC2").ptr(), full.ptr()) == 1);
}

nb::object find_f(nb::handle f_name) {
    nb::object make = global("NVXFunction");
    for (nb::handle row : global("WrangleC2").attr(interned<"arr_fn">())) {
        nb::object f = make(row);
        if (f.attr(interned<"name">()).equal(f_name)) return f;
    }
    return nb::none();
}

nb::object all_f_has_fast(nb::handle formula_str) {
    nb::object names = call_names(formula_str);
    nb::object w = global("WrangleC");
    Py_ssize_t token = 0;
    int in_place = all_have_fast_in_place(w, names, token);
    if (in_place >= 0) return nb::bool_(in_place == 1);
    for (; token < PyTuple_GET_SIZE(names.ptr()); ++token) {
        nb::object f = w.attr(interned<"_find_f">())(nb::handle(PyTuple_GET_ITEM(names.ptr(), token)));
        if (f.is_none()) continue;
        if (!truthy(w.attr(interned<"_has_fast_f">())(f.attr(interned<"name">())))) return nb::bool_(false);
    }
    return nb::bool_(true);
}

namespace {

// The rewritten texts of earlier steps. While the class's three steps are its
// own, the rewriting is a function of the formula, the form, the engine's and
// the row count's texts and whether the catalogue has each function the
// formula calls, so a step whose formula was rewritten before takes the text
// kept with it after asking the catalogue for those names. Kept: what passed
// (a refusal is made again at every step); a bounded store, emptied when full.
// (The rewriting reads the catalogue, its class and the engine members at call
// time; only the catalogue decides what the text becomes.)
constexpr Py_ssize_t kRewrittenLimit = 256;
PyObject* rewritten_store() {
    static PyObject* store = checked(PyDict_New()).release().ptr();
    return store;
}

// Whether the texts of the engine and of the row count are made without code
// of another's and cannot fail, so that making them for the kept text's key,
// before the validation, changes nothing: an exact text or a member of the
// package's engine enumeration with its own text form; an exact int of a
// machine integer's range (a longer one's text can exceed int's limit).
bool texts_run_no_code(nb::handle engine, nb::handle row_count) {
    const OwnSteps& own = own_steps();
    PyTypeObject* type = Py_TYPE(engine.ptr());
    const bool engine_plain = PyUnicode_CheckExact(engine.ptr()) ||
                              (own.engines && type == reinterpret_cast<PyTypeObject*>(own.engines) &&
                               _PyType_Lookup(type, interned<"__str__">().ptr()) == own.engine_text_form);
    if (!engine_plain || !PyLong_CheckExact(row_count.ptr())) return false;
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(row_count.ptr(), &overflow);
    return overflow == 0;
}

bool rewriting_is_own(nb::handle w) {
    const OwnSteps& own = own_steps();
    return own.validate && w.attr(interned<"_validate_eval">()).ptr() == own.validate &&
           w.attr(interned<"_replace_column_names_for_pandas">()).ptr() == own.columns &&
           w.attr(interned<"_replace_function_names">()).ptr() == own.functions;
}

// The conversion a step repeats, checked before the store: the same formula,
// form and engine objects and an equal row count give the text kept with them
// without the key's texts made again (the engine's text is made from the same
// value: an exact text itself, a member's value text). Held references.
struct LastConversion {
    PyObject* formula = nullptr;
    PyObject* use_fast = nullptr;
    PyObject* engine = nullptr;
    PyObject* engine_value = nullptr;
    long long rows = 0;
    PyObject* entry = nullptr;  // (text, names) as the store keeps it
};
LastConversion& last_conversion() {
    static LastConversion last;
    return last;
}

// What an engine whose text runs no code makes its text from, or null.
PyObject* engine_source(nb::handle engine) {
    if (PyUnicode_CheckExact(engine.ptr())) return engine.ptr();
    nb::object value = enum_value_in_place(engine);
    return value.is_valid() && PyUnicode_CheckExact(value.ptr()) ? value.ptr() : nullptr;  // held by the member
}

void keep_last_conversion(nb::handle formula, nb::handle use_fast, nb::handle engine, nb::handle row_count,
                          nb::handle entry) {
    LastConversion& last = last_conversion();
    PyObject* source = use_fast.ptr() == Py_True ? engine_source(engine) : nullptr;
    Py_XSETREF(last.formula, Py_NewRef(formula.ptr()));
    Py_XSETREF(last.use_fast, Py_NewRef(use_fast.ptr()));
    Py_XSETREF(last.engine, Py_XNewRef(source ? engine.ptr() : nullptr));
    Py_XSETREF(last.engine_value, Py_XNewRef(source));
    last.rows = source ? PyLong_AsLongLong(row_count.ptr()) : 0;
    Py_XSETREF(last.entry, Py_NewRef(entry.ptr()));
}

}  // namespace

void keep_own_steps(nb::handle cls) {
    OwnSteps& own = own_steps();
    auto kept = [&](const char* name) { return nb::object(cls.attr(name)).release().ptr(); };
    own.validate = kept("_validate_eval");
    own.columns = kept("_replace_column_names_for_pandas");
    own.functions = kept("_replace_function_names");
    own.find = kept("_find_f");
    own.has_fast = kept("_has_fast_f");
    nb::object record = global("NVXFunction");
    auto* type = reinterpret_cast<PyTypeObject*>(record.ptr());
    // Only a class of the plain metaclass whose version tag is assigned is kept.
    if (PyType_Check(record.ptr()) && Py_IS_TYPE(record.ptr(), &PyType_Type) &&
        PyUnstable_Type_AssignVersionTag(type)) {
        own.record = record.release().ptr();
        own.record_version = type->tp_version_tag;
    }
    nb::object engines = global("NVXEng");
    if (PyType_Check(engines.ptr())) {
        PyObject* text_form =
            _PyType_Lookup(reinterpret_cast<PyTypeObject*>(engines.ptr()), interned<"__str__">().ptr());
        own.engine_text_form = Py_XNewRef(text_form);
        own.engines = engines.release().ptr();
    }
}

nb::object convert_to_pandas_function(nb::handle engine, nb::handle row_count, nb::handle formula_str,
                                      nb::handle use_fast) {
    nb::object w = global("WrangleC");
    nb::object key;
    // Taken only where the catalogue answers for every name as its reading by
    // the rewriting would, running no code (a catalogue of another form is read
    // by the rewriting itself).
    auto known_in_place = [](nb::handle names) {
        nb::object catalogue = global("WrangleC2").attr(interned<"arr_fn">());
        for (nb::handle name : names)
            if (catalogue_has_in_place(catalogue, name) != 1) return false;
        return true;
    };
    if (PyUnicode_CheckExact(formula_str.ptr()) && PyBool_Check(use_fast.ptr()) && rewriting_is_own(w)) {
        // The engine and the row count are written into the text of the column-wise form only.
        const bool fast = use_fast.ptr() == Py_True;
        const LastConversion& last = last_conversion();
        // The entries are held while known_in_place reads the catalogue: that
        // reading may run code (a property, a replaced class) which converts
        // again or empties the store, dropping the store's and last's references.
        if (last.entry && formula_str.ptr() == last.formula && use_fast.ptr() == last.use_fast &&
            (!fast ||
             (engine.ptr() == last.engine && texts_run_no_code(engine, row_count) &&
              engine_source(engine) == last.engine_value && PyLong_AsLongLong(row_count.ptr()) == last.rows))) {
            nb::object entry = nb::borrow(last.entry);
            if (known_in_place(PyTuple_GET_ITEM(entry.ptr(), 1))) return nb::borrow(PyTuple_GET_ITEM(entry.ptr(), 0));
        }
        if (!fast || texts_run_no_code(engine, row_count))
            key = nb::make_tuple(formula_str, use_fast, fast ? nb::object(nvx::str(engine)) : nb::none(),
                                 fast ? nb::object(nvx::str(row_count)) : nb::none());
    }
    if (key.is_valid()) {
        if (PyObject* kept = PyDict_GetItemWithError(rewritten_store(), key.ptr())) {
            nb::object entry = nb::borrow(kept);  // held: see above
            if (known_in_place(PyTuple_GET_ITEM(entry.ptr(), 1))) {
                keep_last_conversion(formula_str, use_fast, engine, row_count, entry);
                return nb::borrow(PyTuple_GET_ITEM(entry.ptr(), 0));
            }
        } else if (PyErr_Occurred()) {
            throw nb::python_error();
        }
    }
    w.attr(interned<"_validate_eval">())(formula_str);
    nb::object text = w.attr(interned<"_replace_column_names_for_pandas">())(formula_str, use_fast);
    nb::object result = w.attr(interned<"_replace_function_names">())(engine, row_count, text, use_fast);
    if (key.is_valid() && PyUnicode_CheckExact(result.ptr())) {
        // What both of the rewriting's function passes look up: the validation's
        // copy (columns as one name) and the text.
        nb::object names = checked(PySet_New(nullptr));
        add_called_names(replace_column_names_for_pandas(formula_str, nb::bool_(false), nb::bool_(true)), names);
        add_called_names(text, names);
        if (PyDict_GET_SIZE(rewritten_store()) >= kRewrittenLimit) PyDict_Clear(rewritten_store());
        nb::object entry = nb::make_tuple(result, nb::tuple(names));
        if (PyDict_SetItem(rewritten_store(), key.ptr(), entry.ptr()) < 0) throw nb::python_error();
        keep_last_conversion(formula_str, use_fast, engine, row_count, entry);
    }
    return result;
}

}  // namespace nvx::wrangle
