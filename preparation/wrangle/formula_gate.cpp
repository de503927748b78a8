// The compile gate, and how the code it makes runs.
//
// _get_lambda_compiled parses the text and refuses attributes other than WrangleC2.nvx_<name>, := and bare
// WrangleC2/df/_nvx_row before compiling; what it compiled is kept by the text and the caller's compiler flags (a
// bounded store; the rewriting and its checks still run at every step, so a changed catalogue, engine, row count or
// flag makes another text). The code runs under empty built-ins; anything but plain code goes to eval() itself.
#include "preparation/wrangle/formula.hpp"

#include <string>

namespace nvx::wrangle {

// --- compiling -------------------------------------------------------------------------------------------------

namespace {

// Compiled formulas are kept by their text and the compiler flags the calling
// code passes on (its __future__ imports), a step after the first of the same
// text skipping the parse, the gate and the compile; a bounded store, emptied
// when full. The gate refuses the same text every time, so only what passed
// is kept. Texts whose parse or compile may warn (a backslash, a number run
// into a name, `is`, a call or subscript of no name) are compiled each time:
// their warnings come at every step, as the warnings filters decide.
constexpr Py_ssize_t kCompiledLimit = 256;

PyObject* compiled_store() {
    static PyObject* store = [] {
        PyObject* d = PyDict_New();
        if (!d) throw nb::python_error();
        return d;
    }();
    return store;
}

bool is_name_char(Py_UCS4 c) { return c >= 0x80 || c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// No backslash (escape sequences) and no run of name characters that starts
// with a digit and holds a letter ("1if", "0x1F", "1e5": a literal the
// tokenizer may warn about), inside literals too.
bool text_cannot_warn(PyObject* s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    bool in_run = false, number = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c == '\\') return false;
        bool digit = c >= '0' && c <= '9';
        if (!(digit || c == '.' || is_name_char(c))) {
            in_run = false;
            continue;
        }
        if (!in_run) number = digit || c == '.';
        in_run = true;
        if (number && is_name_char(c)) return false;
    }
    return true;
}

}  // namespace

// Parses the expression and refuses what reaches past columns and formula
// functions: attributes other than WrangleC2.nvx_<name>, the walrus, and the
// three bound names used bare (a column subscript is their only use).
nb::object get_lambda_compiled(nb::handle eval_statement) {
    // The code a step asks for again (the very text object, the same flags),
    // before the store; held references.
    static PyObject* last_text = nullptr;
    static PyObject* last_code = nullptr;
    static int last_flags = 0;
    nb::object stored_as;
    if (PyUnicode_CheckExact(eval_statement.ptr())) {
        PyCompilerFlags flags = _PyCompilerFlags_INIT;
        PyEval_MergeCompilerFlags(&flags);
        if (eval_statement.ptr() == last_text && flags.cf_flags == last_flags) return nb::borrow(last_code);
        if (text_cannot_warn(eval_statement.ptr())) {
            stored_as = nb::make_tuple(eval_statement, nb::int_(flags.cf_flags));
            if (PyObject* code = PyDict_GetItemWithError(compiled_store(), stored_as.ptr())) {
                Py_XSETREF(last_text, Py_NewRef(eval_statement.ptr()));
                Py_XSETREF(last_code, Py_NewRef(code));
                last_flags = flags.cf_flags;
                return nb::borrow(code);
            }
            if (PyErr_Occurred()) throw nb::python_error();
        }
    }
    nb::object ast = import_module("ast");
    nb::object tree = ast.attr("parse")(eval_statement, "<formula>", "eval");
    nb::handle attribute = ast.attr("Attribute"), subscript = ast.attr("Subscript"), name_t = ast.attr("Name"),
               named = ast.attr("NamedExpr"), constant = ast.attr("Constant"), call = ast.attr("Call"),
               compare = ast.attr("Compare"), is_op = ast.attr("Is"), is_not_op = ast.attr("IsNot");
    auto is = [](nb::handle o, nb::handle t) { return PyObject_IsInstance(o.ptr(), t.ptr()) == 1; };
    // What the compiler may warn about: `is`, a call of anything but a name or
    // an attribute, a subscript of anything but a name, attribute, subscript or call.
    bool may_warn = false;
    auto plain_target = [&](nb::handle o, bool subscripts) {
        return is(o, name_t) || is(o, attribute) || (subscripts && (is(o, subscript) || is(o, call)));
    };
    nb::object allowed = checked(PySet_New(nullptr));
    auto allow = [&](nb::handle node) {
        nb::object key = checked(PyLong_FromVoidPtr(node.ptr()));
        if (PySet_Add(allowed.ptr(), key.ptr()) < 0) throw nb::python_error();
    };
    auto name_is = [&](nb::handle node, const char* id) {
        return is(node, name_t) && node.attr("id").equal(nb::str(id));
    };
    for (nb::handle node : ast.attr("walk")(tree)) {
        if (is(node, named)) raise(PyExc_RuntimeError, "Using := is not supported");
        if (is(node, attribute)) {
            nb::object value = node.attr("value");
            if (!name_is(value, "WrangleC2") || !truthy(node.attr("attr").attr("startswith")("nvx_")))
                raise(PyExc_RuntimeError, "Accessing attributes other than formula functions is not supported");
            allow(value);
        } else if (is(node, subscript)) {
            nb::object value = node.attr("value");
            if (name_is(value, "df") || name_is(value, "_nvx_row")) {
                nb::object key = node.attr("slice");
                if (is(key, constant) && PyUnicode_Check(key.attr("value").ptr())) allow(value);
            }
            may_warn = may_warn || !plain_target(value, true);
        } else if (is(node, name_t)) {
            for (const char* reserved : {"WrangleC2", "df", "_nvx_row"}) {
                if (!name_is(node, reserved)) continue;
                nb::object key = checked(PyLong_FromVoidPtr(node.ptr()));
                if (PySet_Contains(allowed.ptr(), key.ptr()) != 1)
                    raise(PyExc_RuntimeError, (std::string("Using ") + reserved + " is not supported"));
            }
        } else if (is(node, call)) {
            may_warn = may_warn || !plain_target(node.attr("func"), false);
        } else if (is(node, compare)) {
            for (nb::handle op : node.attr("ops")) may_warn = may_warn || is(op, is_op) || is(op, is_not_op);
        }
    }
    nb::object code = import_attr("builtins", "compile")(tree, "<formula>", "eval");
    if (stored_as.is_valid() && !may_warn) {
        PyObject* store = compiled_store();
        if (PyDict_GET_SIZE(store) >= kCompiledLimit) PyDict_Clear(store);
        if (PyDict_SetItem(store, stored_as.ptr(), code.ptr()) < 0) throw nb::python_error();
    }
    return code;
}

// --- running ---------------------------------------------------------------------------------------------------

// Whether the code is what PyEval_EvalCode can run: a code object without
// free variables (it would read a closure there is none of). The formula's
// compiled code is any object a hook or an attribute gives.
bool runs_as_is(nb::handle code) {
    return PyCode_Check(code.ptr()) && PyCode_GetNumFree(reinterpret_cast<PyCodeObject*>(code.ptr())) == 0;
}

// eval(code, globals, locals): anything else than such code goes to eval()
// itself (a text is compiled, other objects get its TypeError).
PyObject* evaluate_code(nb::handle code, nb::handle globals, nb::handle locals) {
    if (runs_as_is(code)) return PyEval_EvalCode(code.ptr(), globals.ptr(), locals.ptr());
    nb::object eval = import_attr("builtins", "eval");
    return PyObject_CallFunctionObjArgs(eval.ptr(), code.ptr(), globals.ptr(), locals.ptr(), nullptr);
}

// Whether the code makes a scope of its own (a lambda, a comprehension
// before 3.12, a generator expression): its constants hold that scope's code.
// Such a scope reads the frame's globals alone, never its locals.
bool has_inner_scope(nb::handle code) {
    nb::object constants = code.attr(interned<"co_consts">());
    if (!PyTuple_Check(constants.ptr())) return true;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(constants.ptr()); ++i)
        if (PyCode_Check(PyTuple_GET_ITEM(constants.ptr(), i))) return true;
    return false;
}

nb::object evaluate(nb::handle code, nb::handle locals) {
    nb::dict globals;
    globals[interned<"__builtins__">()] = nb::dict();
    return checked(evaluate_code(code, globals, locals));
}

}  // namespace nvx::wrangle
