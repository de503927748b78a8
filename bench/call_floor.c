/* The floor of a row-wise formula call: a callable that is no built-in function (so the interpreter calls it
 * through its generic call, as it calls any such object) and whose call does nothing but make the required
 * result: the C library routine of an exact float or small int, the float made, or the int of a floor. Built
 * and loaded by bench_formula_rows.py; never part of the package.
 *
 *     call_floor.routine("acos")   math.acos's routine, a float result
 *     call_floor.rounding("floor") floor/ceil/trunc of a float as an int; an int is its own
 *     call_floor.negative()        -x of a float
 *     call_floor.constant(v)       no argument, the float v made anew
 *     call_floor.forward(f)        the arguments handed on to f (a function whose algorithm is its own)
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <math.h>
#include <stddef.h>
#include <string.h>

typedef double (*Routine)(double);

typedef struct {
    PyObject_HEAD vectorcallfunc vectorcall;
    Routine routine;
    double value;
    PyObject* target;
} Floor;

static PyObject* refused(void) {
    PyErr_SetString(PyExc_TypeError, "the floor takes the benchmark's values only");
    return NULL;
}

static int plain_double(PyObject* n, double* x) {
    if (PyFloat_CheckExact(n)) {
        *x = PyFloat_AS_DOUBLE(n);
        return 1;
    }
    if (PyLong_CheckExact(n) && PyUnstable_Long_IsCompact((PyLongObject*)n)) {
        *x = (double)PyUnstable_Long_CompactValue((PyLongObject*)n);
        return 1;
    }
    return 0;
}

static PyObject* call_routine(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    double x;
    if (kwnames || PyVectorcall_NARGS(nargsf) != 1 || !plain_double(args[0], &x)) return refused();
    double r = ((Floor*)self)->routine(x);
    if (!isfinite(r)) return refused();
    return PyFloat_FromDouble(r);
}

static PyObject* call_rounding(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (kwnames || PyVectorcall_NARGS(nargsf) != 1) return refused();
    PyObject* n = args[0];
    if (PyLong_CheckExact(n)) return Py_NewRef(n);
    if (!PyFloat_CheckExact(n)) return refused();
    return PyLong_FromDouble(((Floor*)self)->routine(PyFloat_AS_DOUBLE(n)));
}

static PyObject* call_negative(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    (void)self;
    if (kwnames || PyVectorcall_NARGS(nargsf) != 1 || !PyFloat_CheckExact(args[0])) return refused();
    return PyFloat_FromDouble(-PyFloat_AS_DOUBLE(args[0]));
}

static PyObject* call_constant(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    (void)args;
    if (kwnames || PyVectorcall_NARGS(nargsf) != 0) return refused();
    return PyFloat_FromDouble(((Floor*)self)->value);
}

static PyObject* call_forward(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return PyObject_Vectorcall(((Floor*)self)->target, args, PyVectorcall_NARGS(nargsf), kwnames);
}

static PyMemberDef floor_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Floor, vectorcall), Py_READONLY, NULL},
    {NULL, 0, 0, 0, NULL},
};

static PyType_Slot floor_slots[] = {
    {Py_tp_call, PyVectorcall_Call},
    {Py_tp_members, floor_members},
    {0, NULL},
};

static PyType_Spec floor_spec = {
    "call_floor.Floor",
    sizeof(Floor),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    floor_slots,
};

static PyObject* floor_type;

static PyObject* made(vectorcallfunc call, Routine routine, double value) {
    Floor* f = PyObject_New(Floor, (PyTypeObject*)floor_type);
    if (!f) return NULL;
    f->vectorcall = call;
    f->routine = routine;
    f->value = value;
    f->target = NULL;
    return (PyObject*)f;
}

static double degrees(double x) { return x * (180.0 / Py_MATH_PI); }
static double radians(double x) { return x * (Py_MATH_PI / 180.0); }

static const struct {
    const char* name;
    Routine routine;
} routines[] = {
    {"acos", acos},   {"asin", asin}, {"atan", atan},   {"cos", cos},     {"sin", sin},         {"tan", tan},
    {"sinh", sinh},   {"cosh", cosh}, {"tanh", tanh},   {"asinh", asinh}, {"acosh", acosh},     {"atanh", atanh},
    {"sqrt", sqrt},   {"exp", exp},   {"log2", log2},   {"log10", log10}, {"degrees", degrees}, {"radians", radians},
    {"floor", floor}, {"ceil", ceil}, {"trunc", trunc},
};

static Routine routine_named(PyObject* name) {
    const char* text = PyUnicode_AsUTF8(name);
    if (!text) return NULL;
    for (size_t i = 0; i < sizeof routines / sizeof routines[0]; ++i)
        if (strcmp(routines[i].name, text) == 0) return routines[i].routine;
    PyErr_Format(PyExc_ValueError, "no routine %s", text);
    return NULL;
}

static PyObject* make_routine(PyObject* module, PyObject* name) {
    (void)module;
    Routine r = routine_named(name);
    return r ? made(call_routine, r, 0.0) : NULL;
}

static PyObject* make_rounding(PyObject* module, PyObject* name) {
    (void)module;
    Routine r = routine_named(name);
    return r ? made(call_rounding, r, 0.0) : NULL;
}

static PyObject* make_negative(PyObject* module, PyObject* unused) {
    (void)module;
    (void)unused;
    return made(call_negative, NULL, 0.0);
}

static PyObject* make_constant(PyObject* module, PyObject* value) {
    (void)module;
    double v = PyFloat_AsDouble(value);
    if (v == -1.0 && PyErr_Occurred()) return NULL;
    return made(call_constant, NULL, v);
}

static PyObject* make_forward(PyObject* module, PyObject* target) {
    (void)module;
    PyObject* f = made(call_forward, NULL, 0.0);
    if (f) ((Floor*)f)->target = Py_NewRef(target); /* kept for the run */
    return f;
}

static PyMethodDef module_methods[] = {
    {"routine", make_routine, METH_O, NULL},        {"rounding", make_rounding, METH_O, NULL},
    {"negative", make_negative, METH_NOARGS, NULL}, {"constant", make_constant, METH_O, NULL},
    {"forward", make_forward, METH_O, NULL},        {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "call_floor", NULL, -1, module_methods};

PyMODINIT_FUNC PyInit_call_floor(void) {
    floor_type = PyType_FromSpec(&floor_spec);
    if (!floor_type) return NULL;
    return PyModule_Create(&module_def);
}
