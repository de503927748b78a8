// The row-wise run of a formula.
//
// On pandas the compiled code runs per row in C++ with a light row object (_FormulaRow: a hidden C-level type, the
// per-row hot path, not reachable from Python); Dask runs the same loop per partition through _FormulaRows, the
// picklable row function (its expression text, compiled again by the receiving process), which cuDF and Spark get
// for apply. The module registers _FormulaRows; its members are here.
#include "preparation/wrangle/formula.hpp"

namespace nvx::wrangle {
namespace {

// The row a row-wise formula reads: _nvx_row['Name'] is the column's own value
// at the current position (as df[name].iloc[i] gives it), with no row Series
// built and no common type forced on the row's values. A column's values are
// taken at the first read of it, so a wide frame costs only the columns the
// formula reads, whichever way its text names them. A type of its own, not
// nb::class_ with gc_slots: it is no name of the module and Python cannot make
// one, and its subscript is the per-row path.
struct FormulaRow {
    PyObject_HEAD PyObject* positions;  // column name -> column number
    PyObject* columns;                  // per column: the list of its values once read, else None
    PyObject* frame;                    // where a column not yet read is taken from
    Py_ssize_t rows;                    // the index's length: the values each column must give
    Py_ssize_t row;
};

// The values of column i for every row of the frame, as the row hands them out.
nb::list column_values(nb::handle frame, Py_ssize_t i, Py_ssize_t n) {
    nb::object column = frame.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::int_(i))];
    // NumPy values as NumPy scalars; datetimes, timedeltas and extension
    // values boxed as the column boxes them (Timestamp, ...).
    nb::object dtype = column.attr("dtype");
    bool plain = PyObject_IsInstance(dtype.ptr(), import_attr("numpy", "dtype").ptr()) == 1 &&
                 !contains(nb::str("mM"), dtype.attr("kind"));
    nb::object source = plain ? column.attr("to_numpy")() : column.attr("array");
    // Text columns (Arrow or Python storage, either missing value): the
    // array's own objects, missing ones as its dtype's, as iterating it
    // gives them, taken in one pass instead of one Arrow scalar a row.
    if (!plain && nvx::is_instance(dtype, import_attr("pandas", "StringDtype")))
        source = source.attr("to_numpy")("dtype"_a = "object");
    // Each column's values are read at every row position of the index: a
    // column (an extension array, a frame subclass's) that iterates another
    // number of values than the index has rows is refused, not read past.
    return held_items(source, n, "the values of a column for the frame's rows");
}

PyObject* row_subscript(PyObject* self, PyObject* key) {
    auto* r = reinterpret_cast<FormulaRow*>(self);
    PyObject* at = PyDict_GetItemWithError(r->positions, key);
    if (!at) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
        return nullptr;
    }
    const Py_ssize_t i = PyLong_AsSsize_t(at);
    PyObject* column = PyList_GET_ITEM(r->columns, i);
    if (column == Py_None) {
        try {
            nb::list values = column_values(nb::handle(r->frame), i, r->rows);
            column = values.ptr();
            PyList_SetItem(r->columns, i, values.release().ptr());  // steals; the list keeps it
        } catch (...) {
            set_error_from_cpp(PyExc_SystemError);
            return nullptr;
        }
    }
    return Py_NewRef(PyList_GET_ITEM(column, r->row));
}
int row_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* r = reinterpret_cast<FormulaRow*>(self);
    Py_VISIT(r->positions);
    Py_VISIT(r->columns);
    Py_VISIT(r->frame);
    Py_VISIT(Py_TYPE(self));
    return 0;
}
int row_clear(PyObject* self) {
    auto* r = reinterpret_cast<FormulaRow*>(self);
    Py_CLEAR(r->positions);
    Py_CLEAR(r->columns);
    Py_CLEAR(r->frame);
    return 0;
}
void row_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    row_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* row_type() {
    static PyObject* type = [] {
        static PyType_Slot slots[] = {{Py_mp_subscript, reinterpret_cast<void*>(&row_subscript)},
                                      {Py_tp_traverse, reinterpret_cast<void*>(&row_traverse)},
                                      {Py_tp_clear, reinterpret_cast<void*>(&row_clear)},
                                      {Py_tp_dealloc, reinterpret_cast<void*>(&row_dealloc)},
                                      {0, nullptr}};
        // Only the evaluator makes rows: one made from Python would have no columns.
        static PyType_Spec spec = {"norvanecore.wrangle._FormulaRow", sizeof(FormulaRow), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
        PyObject* t = PyType_FromSpec(&spec);
        if (!t) throw nb::python_error();
        return t;
    }();
    return type;
}

nb::object rows_function_class() { return global("_FormulaRows"); }

// Row-wise over a pandas frame: the compiled code once per row, in C++.
// Frames whose columns are not unique go through apply, whose row answers a
// repeated name with several values.
nb::object evaluate_rows_pandas(nb::handle frame, nb::handle code, nb::handle row_function) {
    nb::object pd = import_module("pandas");
    nb::object columns = frame.attr("columns");
    if (!truthy(columns.attr("is_unique"))) return frame.attr("apply")(row_function, "axis"_a = 1);
    Py_ssize_t n = PyObject_Length(frame.attr("index").ptr());
    if (n < 0) throw nb::python_error();
    nb::dict positions;
    Py_ssize_t width = 0;
    for (nb::handle name : columns) positions[name] = nb::int_(width++);
    nb::object unread = checked(PyList_New(width));
    for (Py_ssize_t i = 0; i < width; ++i) PyList_SET_ITEM(unread.ptr(), i, Py_NewRef(Py_None));
    nb::object row = checked(PyType_GenericAlloc(reinterpret_cast<PyTypeObject*>(row_type()), 0));
    auto* r = reinterpret_cast<FormulaRow*>(row.ptr());
    r->positions = Py_NewRef(positions.ptr());
    r->columns = Py_NewRef(unread.ptr());
    r->frame = Py_NewRef(frame.ptr());
    r->rows = n;
    nb::dict locals;
    locals["WrangleC2"] = global("WrangleC2");
    locals["_nvx_row"] = row;
    nb::dict globals;
    globals[interned<"__builtins__">()] = nb::dict();
    nb::object results = checked(PyList_New(n));
    const bool as_is = runs_as_is(code);
    // Code with no scope inside it reads its names only through the frame's
    // locals, then its globals: one mapping holding both gives the same
    // lookups, so it runs as a function over that mapping (its locals are its
    // globals), called once a row, instead of eval making a function a row.
    nb::object function;
    if (as_is && !has_inner_scope(code)) {
        nb::dict names;
        names[interned<"__builtins__">()] = globals[interned<"__builtins__">()];
        for (auto [key, value] : locals) names[key] = value;
        function = checked(PyFunction_New(code.ptr(), names.ptr()));
    }
    for (Py_ssize_t k = 0; k < n; ++k) {
        check_signals();
        r->row = k;
        PyObject* v = function.is_valid() ? PyObject_Vectorcall(function.ptr(), nullptr, 0, nullptr)
                      : as_is             ? PyEval_EvalCode(code.ptr(), globals.ptr(), locals.ptr())
                                          : evaluate_code(code, globals, locals);
        if (!v) throw nb::python_error();
        PyList_SET_ITEM(results.ptr(), k, v);
    }
    return pd.attr("Series")(results, "index"_a = frame.attr("index"));
}

nb::object empty_object_column(nb::handle frame) {
    return import_attr("pandas", "Series")("index"_a = frame.attr("index"), "dtype"_a = "object");
}

}  // namespace

nb::object make_row_function(nb::handle expression, nb::handle code) {
    nb::object f = rows_function_class()(expression);
    f.attr("_code") = code;
    return f;
}

// The row function of a row-wise step: picklable (its expression text; the
// receiving process compiles it again through the same gate), so Spark and
// Dask workers can run it.
nb::object rows_init(nb::handle self, nb::handle expression) {
    self.attr("expression") = expression;
    self.attr("_code") = nb::none();
    return nb::none();
}
static nb::object rows_code(nb::handle self) {
    nb::object code = self.attr("_code");
    if (code.is_none()) {
        code = global("WrangleC").attr("_get_lambda_compiled")(self.attr("expression"));
        self.attr("_code") = code;
    }
    return code;
}
nb::object rows_call(nb::handle self, nb::handle row) {
    nb::dict locals;
    locals["WrangleC2"] = global("WrangleC2");
    locals["_nvx_row"] = row;
    return evaluate(rows_code(self), locals);
}
nb::object rows_over_frame(nb::handle self, nb::handle frame) {
    if (PyObject_Length(frame.attr("index").ptr()) == 0) return empty_object_column(frame);
    return evaluate_rows_pandas(frame, rows_code(self), self);
}

nb::object rows_reduce(nb::handle self) {
    return nb::make_tuple(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))),
                          nb::make_tuple(self.attr("expression")));
}

}  // namespace nvx::wrangle
