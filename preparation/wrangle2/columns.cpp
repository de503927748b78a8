// What twins receive and give back: NumPy buffers read in place, new result
// arrays, the result in the input's form, the choice of array module, and the
// value tests the formulas share.
//
// - numeric_column: an exact pandas Series with a NumPy dtype, an exact 1-d
//   ndarray, or a single value, of float64, int64, bool or datetime64, read in
//   place (strided too; an ndarray through the buffer protocol, a Series through
//   its own ndarray). NumPy and pandas come from sys.modules (loaded_module).
//   Anything else (lists, extension dtypes, object columns, subclasses, Dask,
//   cuDF, Spark) goes to the array module's routine with the arguments as
//   passed, so the result is by construction its.
// - The loops over these columns (the drivers, their AVX2 copies, the chunks
//   with the GIL released, the floating-point flags) are numeric_kernels.hpp's;
//   how two operands pair (by position, never by index alignment) is
//   pairing.hpp's.
// - like_input / like_inputs: the result as NumPy gives it: a Series on the first
//   Series' index, its attrs and flags (__finalize__) and name, a NumPy scalar for
//   single values, else the array. A numeric result array as long as the index
//   is put in a Series as pandas' constructor puts it (SingleBlockManager,
//   _from_mgr), without the checks that cost two thirds of a short column's
//   time; everything else takes the constructor. series_on is that way, also
//   for the text twins' extension arrays.
// - array_module: CuPy when the type of the twin's first column argument has a
//   dotted name starting with "cudf" or "cupy" and CuPy imports, else NumPy,
//   chosen anew at every call.
// - The operands as Python computes with them, where NumPy's dtype rules
//   differ (one place for every twin): float_operand (integer and bool columns
//   of a float routine in float64, not float16/32), int_operand_of_bool (True
//   is 1), widened_for_constant (an int constant the column's type cannot
//   hold), narrow_float_dtype / in_double_precision (float16/32 scaled or
//   compared in double precision).
// - Missing (None, NaN, NaT, pd.NA, Decimal NaN), text_to_float (float(text)
//   exactly), limit_int_bits (an exact integer result estimated above 2**24
//   bits raises OverflowError("integer result too large") before it is computed).
#include "preparation/wrangle2/wrangle2.hpp"

#include <climits>
#include <cmath>

namespace nvx::wrangle2 {

std::optional<Kind> kind_of(const std::string& typestr) {
    if (typestr == "<f8") return Kind::f64;
    if (typestr == "<i8") return Kind::i64;
    if (typestr == "|b1") return Kind::b1;
    if (typestr.rfind("<M8[", 0) == 0) return Kind::m8;
    return std::nullopt;
}

// pandas' nullable number dtype (Int8 .. UInt64, Float32/64, boolean) of one
// of the NumPy kinds given: a masked dtype, whose `kind` is its values' kind.
bool masked_number_dtype(nb::handle dtype, const char* kinds) {
    nb::object masked =
        or_else<nb::object>(nb::object(), [] { return import_attr("pandas.core.dtypes.dtypes", "BaseMaskedDtype"); });
    if (!masked.is_valid() || !nvx::is_instance(dtype, masked)) return false;
    const std::string kind = utf8(dtype.attr("kind"));
    return kind.size() == 1 && std::strchr(kinds, kind[0]) != nullptr;
}

static_assert(std::endian::native == std::endian::little, "the loops read buffers as little-endian values");

// sys.modules[key] as the import system holds it (borrowed), null when absent;
// `readable` false where sys.modules is no plain dict (then loaded_module reads it).
static PyObject* modules_entry(PyObject* key, bool& readable) {
    PyObject* modules = PyImport_GetModuleDict();
    readable = PyDict_CheckExact(modules);
    if (!readable) return nullptr;
    PyObject* m = PyDict_GetItemWithError(modules, key);
    if (!m && PyErr_Occurred()) throw nb::python_error();
    return m;
}

// The objects of the module sys.modules holds under `key`, resolved by `make`
// the first time that module is found there (through loaded_module, which
// waits for an import in progress); earlier resolutions are kept, never freed
// (a function of theirs may still be running).
template <typename Objects, typename Make>
const Objects* resolved(PyObject* key, Objects*& cached, Make&& make) {
    bool readable = false;
    PyObject* entry = modules_entry(key, readable);
    if (cached && readable && entry == cached->module) return cached;
    if (readable && !entry) return nullptr;
    nb::object module = loaded_module(nb::handle(key));
    if (!module.is_valid()) return nullptr;
    if (cached && module.ptr() == cached->module) return cached;
    Objects* made = new Objects(make(module));
    made->module = module.release().ptr();
    cached = made;
    return made;
}

const NumpyObjects* numpy_objects() {
    static PyObject* const key = PyUnicode_InternFromString("numpy");
    static NumpyObjects* cached = nullptr;
    return resolved(key, cached, [](nb::handle numpy) {
        auto kept = [&](const char* name) { return nb::object(numpy.attr(name)).release().ptr(); };
        NumpyObjects o{};
        o.ndarray = reinterpret_cast<PyTypeObject*>(kept("ndarray"));
        o.int64_dtype = numpy.attr("dtype")("int64").release().ptr();
        o.float64 = kept("float64");
        o.int64 = kept("int64");
        o.bool_ = kept("bool");
        o.integer = kept("integer");
        static const char codes[] = "bhilqBHILQ";
        for (int k = 0; k < 10; ++k) {
            nb::object d = numpy.attr("dtype")(nb::str(&codes[k], 1));
            o.int_types[k] = nb::object(d.attr("type")).release().ptr();
            const int bits = 8 * nb::cast<int>(d.attr("itemsize"));
            o.int_min[k] = k >= 5 ? 0 : bits == 64 ? LLONG_MIN : -(1LL << (bits - 1));
        }
        return o;
    });
}

const NumpyObjects& numpy_imported() {
    if (const NumpyObjects* np = numpy_objects()) return *np;
    import_module("numpy");
    if (const NumpyObjects* np = numpy_objects()) return *np;
    raise(PyExc_ImportError, "numpy is not in sys.modules after its import");
}

const PandasObjects* pandas_objects() {
    static PyObject* const key = PyUnicode_InternFromString("pandas");
    static PandasObjects* cached = nullptr;
    return resolved(key, cached, [](nb::handle pandas) {
        PandasObjects o{};
        o.series = reinterpret_cast<PyTypeObject*>(nb::object(pandas.attr("Series")).release().ptr());
        // where like_input finds pandas' private constructors
        o.managers = loaded_module("pandas.core.internals.managers").release().ptr();
        return o;
    });
}

// The kind of a buffer format NumPy gives a native array of the loop kinds:
// "d", "l" or "q", "?", with "=" or "<" before it where the array is
// unaligned; nothing for any other.
static std::optional<Kind> kind_of_format(const char* format, Py_ssize_t itemsize) {
    if (!format) return std::nullopt;
    if (*format == '@' || *format == '=' || *format == '<') ++format;
    if (format[0] == '\0' || format[1] != '\0') return std::nullopt;
    switch (format[0]) {
    case 'd': return itemsize == 8 ? std::optional(Kind::f64) : std::nullopt;
    case 'l':
    case 'q': return itemsize == 8 ? std::optional(Kind::i64) : std::nullopt;
    case '?': return itemsize == 1 ? std::optional(Kind::b1) : std::nullopt;
    default: return std::nullopt;
    }
}

// An ndarray of one dimension (or none) of float64, int64 or bool through the
// buffer protocol: its kind, first address, length and stride, at a small part
// of the cost of its array interface (a new dict at every read). False for
// what the protocol does not describe so (datetime64, which it refuses, and
// every other element type), for the interface to decide.
static bool from_buffer(nb::handle array, NumericColumn& c) {
    Py_buffer view;
    if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_RECORDS_RO) != 0) {
        nb::python_error e;
        rethrow_unless_ordinary(e);
        return false;
    }
    std::optional<Kind> kind = view.ndim <= 1 ? kind_of_format(view.format, view.itemsize) : std::nullopt;
    if (kind) {
        c.kind = *kind;
        c.data = static_cast<const std::byte*>(view.buf);
        c.scalar = view.ndim == 0;
        c.length = c.scalar ? 1 : view.shape[0];
        c.stride = c.scalar ? view.itemsize : view.strides[0];
    }
    // The array keeps its buffer (NumericColumn holds the array), as it did
    // while the view was held.
    PyBuffer_Release(&view);
    return kind.has_value();
}

// The first address and the stride of a one-dimensional (or 0-d) ndarray, read
// from its array interface (which, unlike the buffer protocol, covers datetime64).
static void locate(nb::handle array, const std::byte*& data, Py_ssize_t& stride, Py_ssize_t itemsize) {
    nb::dict ai = nb::cast<nb::dict>(array.attr("__array_interface__"));
    auto [address, read_only] = unpack<2>(ai["data"]);
    data = reinterpret_cast<const std::byte*>(nb::cast<uintptr_t>(address));
    nb::object strides = ai["strides"];
    stride = strides.is_none() || nb::len(strides) == 0 ? itemsize : nb::cast<Py_ssize_t>(strides[0]);
}

// A single value NumPy takes as a scalar of one of the loop kinds, as a 0-d
// array; nothing for anything else (big integers, other scalar types).
static nb::object single_value_array(nb::handle value, const NumpyObjects& np) {
    PyObject* v = value.ptr();
    PyObject* dtype = nullptr;
    if (PyFloat_CheckExact(v)) dtype = np.float64;
    else if (PyBool_Check(v)) dtype = np.bool_;
    else if (PyLong_CheckExact(v)) {
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow) return nb::object();
        dtype = np.int64;
    } else {
        PyObject* t = reinterpret_cast<PyObject*>(Py_TYPE(v));
        for (PyObject* type : {np.float64, np.int64, np.bool_}) {
            if (t == type) dtype = type;
        }
        if (!dtype) return nb::object();
    }
    return nb::handle(np.module).attr(interned<"asarray">())(value, nb::handle(dtype));
}

nb::object pin_buffer(nb::handle array) {
    const NumpyObjects& np = numpy_imported();
    nb::list pins;
    nb::object a = nb::borrow(array);
    // NumPy keeps a view's base as the array that owns the memory: a short chain.
    for (int depth = 0; depth < 64 && PyObject_TypeCheck(a.ptr(), np.ndarray); ++depth) {
        pins.append(checked(PyWeakref_NewRef(a.ptr(), nullptr)));
        a = a.attr(interned<"base">());
    }
    return pins;
}

std::optional<NumericColumn> numeric_column(nb::handle value) {
    const NumpyObjects& np = numpy_imported();
    PyTypeObject* ndarray = np.ndarray;
    NumericColumn c;
    c.series = nb::none();
    bool wrapped = false;  // dates or durations: no buffer to read
    if (Py_TYPE(value.ptr()) == ndarray) {
        c.array = nb::borrow(value);
    } else if (nb::object single = single_value_array(value, np); single.is_valid()) {
        c.array = single;
    } else {
        const PandasObjects* pandas = pandas_objects();  // no Series without pandas loaded
        if (!pandas) return std::nullopt;
        if (Py_TYPE(value.ptr()) != pandas->series) return std::nullopt;
        // A Series of a NumPy dtype holds its ndarray (what to_numpy gives, without
        // the call), except for dates and durations, which pandas wraps.
        nb::object values = value.attr(interned<"_values">());
        if (Py_TYPE(values.ptr()) == ndarray) {
            c.array = std::move(values);
        } else {
            // Extension dtypes (nullable integers, categories, texts) go to NumPy as they are.
            if (!nb::isinstance(value.attr("dtype"), nb::handle(np.module).attr("dtype"))) return std::nullopt;
            c.array = value.attr("to_numpy")();
            wrapped = true;
        }
        c.series = nb::borrow(value);
    }
    if (!wrapped && from_buffer(c.array, c)) {
        if (c.scalar && !c.series.is_none()) return std::nullopt;
        c.pin = pin_buffer(c.array);
        return c;
    }
    int ndim = nb::cast<int>(c.array.attr("ndim"));
    if (ndim > 1 || (ndim == 0 && !c.series.is_none())) return std::nullopt;
    nb::object dtype = c.array.attr("dtype");
    std::optional<Kind> kind = kind_of(utf8(dtype.attr("str")));
    if (!kind) return std::nullopt;
    c.kind = *kind;
    c.scalar = ndim == 0;
    c.length = c.scalar ? 1 : nb::cast<Py_ssize_t>(c.array.attr("shape")[0]);
    locate(c.array, c.data, c.stride, nb::cast<Py_ssize_t>(dtype.attr("itemsize")));
    c.pin = pin_buffer(c.array);
    return c;
}

NewArray new_array(const char* typestr, Py_ssize_t length) {
    const NumpyObjects& np = numpy_imported();
    // The loop kinds by their scalar types, which NumPy turns into a dtype
    // without parsing a text.
    PyObject* type = std::strcmp(typestr, "<f8") == 0   ? np.float64
                     : std::strcmp(typestr, "<i8") == 0 ? np.int64
                     : std::strcmp(typestr, "|b1") == 0 ? np.bool_
                                                        : nullptr;
    NewArray out;
    nb::object empty = nb::handle(np.module).attr(interned<"empty">());
    out.array = type ? empty(length, nb::handle(type)) : empty(length, nb::str(typestr));
    Py_buffer view;
    if (PyObject_GetBuffer(out.array.ptr(), &view, PyBUF_WRITABLE) == 0) {
        out.data = static_cast<std::byte*>(view.buf);
        PyBuffer_Release(&view);
        return out;
    }
    nb::python_error e;
    rethrow_unless_ordinary(e);  // datetime64 has no buffer: its interface tells
    const std::byte* data;
    Py_ssize_t stride;
    locate(out.array, data, stride, 1);
    out.data = const_cast<std::byte*>(data);
    return out;
}

// Whether pandas' constructor would hold `array` as it is: a plain ndarray of
// numbers or bools as long as the index (it converts dates, durations and
// objects, and refuses other lengths), in a first Series of pandas' own block
// manager (not the deprecated array manager).
static bool held_as_is(nb::handle first, nb::handle index, nb::handle array, const NumpyObjects& np,
                       nb::handle manager) {
    if (Py_TYPE(array.ptr()) != np.ndarray) return false;
    if (Py_TYPE(first.attr(interned<"_mgr">()).ptr()) != reinterpret_cast<PyTypeObject*>(manager.ptr())) return false;
    if (nb::cast<int>(array.attr(interned<"ndim">())) != 1) return false;
    nb::object kind = array.attr(interned<"dtype">()).attr(interned<"kind">());
    if (!PyUnicode_Check(kind.ptr()) || PyUnicode_GET_LENGTH(kind.ptr()) != 1) return false;
    const Py_UCS4 k = PyUnicode_READ_CHAR(kind.ptr(), 0);
    if (k != 'f' && k != 'i' && k != 'u' && k != 'b') return false;
    return PyObject_Size(array.ptr()) == PyObject_Size(index.ptr());
}

nb::object series_on(nb::handle first, nb::handle index, nb::handle name, nb::object values, bool extension) {
    const PandasObjects* pandas = pandas_objects();
    nb::object series =
        pandas ? nb::borrow(reinterpret_cast<PyObject*>(pandas->series)) : import_attr("pandas", "Series");
    // pandas' private constructors where this pandas has them, else the public one
    nb::object managers =
        pandas && pandas->managers ? nb::borrow(pandas->managers) : loaded_module("pandas.core.internals.managers");
    nb::object manager =
        managers.is_valid() ? getattr_or(managers, interned<"SingleBlockManager">(), nb::none()) : nb::none();
    const bool private_api =
        !manager.is_none() && has_attr(manager, interned<"from_array">()) && has_attr(series, interned<"_from_mgr">());
    const bool as_is = private_api && (extension ? Py_TYPE(first.attr(interned<"_mgr">()).ptr()) ==
                                                       reinterpret_cast<PyTypeObject*>(manager.ptr())
                                                 : held_as_is(first, index, values, numpy_imported(), manager));
    if (!as_is) return nb::object();
    nb::object mgr = manager.attr(interned<"from_array">())(values, index);
    nb::object out = series.attr(interned<"_from_mgr">())(mgr, mgr.attr(interned<"axes">()));
    if (PyObject_GenericSetAttr(out.ptr(), nb::str("_name").ptr(), name.ptr()) != 0) throw nb::python_error();
    return out;
}

// A Series of the result on the first Series' index object (series_on); the first Series' attrs and flags.
static nb::object series_result(nb::handle first, nb::handle name, nb::object result_array) {
    nb::object index = first.attr(interned<"index">());
    // pandas 3's routines give their result a view of the input's index (its
    // copy-on-write tracks the Index), pandas 2's the input's index object.
    static const bool index_view = major_version("pandas") >= 3;
    if (index_view) index = index.attr(interned<"view">())();
    nb::object out = series_on(first, index, name, result_array, false);
    if (!out.is_valid()) out = import_attr("pandas", "Series")(result_array, "index"_a = index, "name"_a = name);
    // attrs and flags follow, as they do through NumPy's routines on a Series;
    // __finalize__ copies the name too, so the result's own is set after it.
    out = out.attr(interned<"__finalize__">())(first);
    if (!name.is(first.attr(interned<"name">()))) out.attr("name") = name;
    return out;
}

nb::object like_input(const NumericColumn& in, nb::object result_array) {
    if (!in.series.is_none())
        return series_result(in.series, in.series.attr(interned<"name">()), std::move(result_array));
    if (in.scalar) return result_array.attr("__getitem__")(0);
    return result_array;
}

nb::object like_inputs(const NumericColumn& a, const NumericColumn& b, nb::object result_array) {
    if (!a.series.is_none()) {
        nb::object name;
        if (b.series.is_none()) name = a.series.attr("name");
        else name = shared_name(a.series, b.series);
        return series_result(a.series, name, std::move(result_array));
    }
    if (!b.series.is_none()) return series_result(b.series, b.series.attr("name"), std::move(result_array));
    if (a.scalar && b.scalar) return result_array.attr("__getitem__")(0);
    return result_array;
}

void raise_int_overflow(const char* formula) {
    raise(PyExc_OverflowError, std::string("integer overflow in ") + formula);
}

std::optional<FloatResult> float_ufunc(nb::handle col, const char* name) {
    std::optional<NumericColumn> in = numeric_column(col);
    if (!in || (in->kind != Kind::f64 && in->kind != Kind::i64)) return std::nullopt;
    NewArray out = new_array("<f8", in->length);
    nb::object source = in->scalar ? in->array.attr("reshape")(1) : in->array;
    import_attr("numpy", name)(source, "out"_a = out.array);
    return FloatResult{std::move(*in), std::move(out.array)};
}

// The operand a float routine computes with: Python computes a float result
// of an int or bool in double precision, where NumPy's routines choose the
// smallest float type that holds the integer type (float16 for int8 and bool,
// float32 for int16). So integer and bool columns and values (NumPy's and
// pandas' nullable ones) are widened to float64 (Float64) first; float16 and
// float32 keep their width, everything else goes as passed.
nb::object float_operand(nb::handle col) {
    if (PyBool_Check(col.ptr())) return nb::int_(col.ptr() == Py_True ? 1 : 0);
    nb::object dtype = getattr_or(col, "dtype", nb::none());
    if (dtype.is_none()) return nb::borrow(col);
    const NumpyObjects* numpy = numpy_objects();
    if (numpy && nvx::is_instance(dtype, nb::handle(numpy->module).attr("dtype"))) {
        const std::string kind = utf8(dtype.attr("kind"));
        if (kind != "i" && kind != "u" && kind != "b") return nb::borrow(col);
        if (nvx::is_instance(col, nb::handle(numpy->module).attr("generic"))) return nb::handle(numpy->float64)(col);
        return col.attr("astype")("float64");
    }
    if (masked_number_dtype(dtype, "iub")) return col.attr("astype")("Float64");
    return nb::borrow(col);
}

// bool as the int Python computes with (True is 1): NumPy's bool routines keep
// bool (round, the sign has no bool loop, negative refuses it).
nb::object int_operand_of_bool(nb::handle col) {
    if (PyBool_Check(col.ptr())) return nb::int_(col.ptr() == Py_True ? 1 : 0);
    nb::object dtype = getattr_or(col, "dtype", nb::none());
    if (dtype.is_none()) return nb::borrow(col);
    const NumpyObjects* numpy = numpy_objects();
    if (numpy && nvx::is_instance(dtype, nb::handle(numpy->module).attr("dtype"))) {
        if (utf8(dtype.attr("kind")) != "b") return nb::borrow(col);
        if (nvx::is_instance(col, nb::handle(numpy->module).attr("generic"))) return nb::handle(numpy->int64)(col);
        return col.attr("astype")("int64");
    }
    if (masked_number_dtype(dtype, "b")) return col.attr("astype")("Int64");
    return nb::borrow(col);
}

// An integer column beside a Python int constant its type cannot hold (-3
// beside uint8): NumPy refuses such a weakly typed int, where Python computes
// with its value, so the column is widened to the type NumPy's promotion gives
// the column and the constant's smallest type (int16 there; pandas' nullable
// column to its nullable form), or to Python's ints where that type is a float
// (uint64 and a negative int). Anything else as passed.
nb::object widened_for_constant(nb::handle col, nb::handle k) {
    if (!PyLong_CheckExact(k.ptr())) return nb::borrow(col);
    nb::object dtype = getattr_or(col, "dtype", nb::none());
    if (dtype.is_none()) return nb::borrow(col);
    const NumpyObjects* numpy = numpy_objects();
    if (!numpy) return nb::borrow(col);
    nb::handle np(numpy->module);
    const bool masked = !nvx::is_instance(dtype, np.attr("dtype"));
    if (masked && !masked_number_dtype(dtype, "iu")) return nb::borrow(col);
    nb::object values_dtype = masked ? nb::object(dtype.attr("numpy_dtype")) : dtype;
    const std::string kind = utf8(values_dtype.attr("kind"));
    if (kind != "i" && kind != "u") return nb::borrow(col);
    nb::object info = np.attr("iinfo")(values_dtype);
    if (truthy(checked(PyObject_RichCompare(k.ptr(), info.attr("min").ptr(), Py_GE))) &&
        truthy(checked(PyObject_RichCompare(k.ptr(), info.attr("max").ptr(), Py_LE))))
        return nb::borrow(col);
    nb::object smallest = or_else<nb::object>(nb::object(), [&] { return np.attr("min_scalar_type")(k); });
    if (!smallest.is_valid() || utf8(smallest.attr("kind")) == "O")
        return nb::borrow(col);  // beyond uint64: NumPy's error
    nb::object wide = np.attr("result_type")(values_dtype, smallest);
    // uint64 and a negative int meet in float64, which rounds: Python's ints instead
    if (utf8(wide.attr("kind")) == "f") return col.attr("astype")("object");
    std::string name = utf8(wide.attr("name"));
    if (masked) {
        if (name.rfind("uint", 0) == 0) name = "UInt" + name.substr(4);
        else if (name.rfind("int", 0) == 0) name = "Int" + name.substr(3);
    }
    return col.attr("astype")(nb::str(name.c_str()));
}

nb::object narrow_float_dtype(nb::handle col) {
    nb::object dtype = getattr_or(col, "dtype", nb::none());
    if (dtype.is_none()) return nb::object();
    const NumpyObjects* numpy = numpy_objects();
    if (!numpy) return nb::object();
    const bool plain = nvx::is_instance(dtype, nb::handle(numpy->module).attr("dtype"));
    if (!plain && !masked_number_dtype(dtype, "f")) return nb::object();
    if (utf8(dtype.attr("kind")) != "f" || nb::cast<Py_ssize_t>(dtype.attr("itemsize")) >= 8) return nb::object();
    if (!has_attr(col, "astype")) return nb::object();
    return dtype;
}

nb::object in_double_precision(nb::handle col) {
    const bool plain = nvx::is_instance(col.attr("dtype"), import_attr("numpy", "dtype"));
    return col.attr("astype")(plain ? "float64" : "Float64");
}

nb::object array_module(nb::handle first_column) {
    // NumPy's arrays and pandas' Series, without reading their type's names.
    PyTypeObject* t = Py_TYPE(first_column.ptr());
    const NumpyObjects* numpy = numpy_objects();
    if (numpy && t == numpy->ndarray) return nb::borrow(numpy->module);
    if (const PandasObjects* pandas = pandas_objects(); pandas && t == pandas->series)
        return numpy ? nb::borrow(numpy->module) : import_module("numpy");
    nb::handle type = nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(first_column.ptr())));
    // a Python text: a type's module may hold a lone surrogate
    nb::str dotted = (Text() << type.attr("__module__") << "." << type.attr("__name__")).done();
    auto begins = [&](const char* prefix) {
        Py_ssize_t r = PyUnicode_Tailmatch(dotted.ptr(), nb::str(prefix).ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) throw nb::python_error();
        return r == 1;
    };
    if (begins("cudf") || begins("cupy")) {
        try {
            return import_module("cupy");
        } catch (nb::python_error& e) {
            rethrow_unless_ordinary(e);  // any failure to load CuPy means NumPy
        }
    }
    return import_module("numpy");
}

// --- values ---------------------------------------------------------------------

Missing::Missing() {
    nb::object numpy = import_module("numpy");
    na_ = import_attr("pandas", "NA");
    nat_ = import_attr("pandas", "NaT");
    floating_ = numpy.attr("floating");
    datetime64_ = numpy.attr("datetime64");
    timedelta64_ = numpy.attr("timedelta64");
    decimal_ = import_attr("decimal", "Decimal");
}

static bool instance(PyObject* v, const nb::object& type) {
    int r = PyObject_IsInstance(v, type.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool Missing::operator()(PyObject* v) const {
    if (v == Py_None || v == na_.ptr() || v == nat_.ptr()) return true;
    if (PyFloat_Check(v)) return std::isnan(PyFloat_AS_DOUBLE(v));
    if (PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyBool_Check(v)) return false;
    if (instance(v, floating_)) return std::isnan(nb::cast<double>(nb::handle(v)));
    if (instance(v, datetime64_) || instance(v, timedelta64_))
        return truthy(import_attr("numpy", "isnat")(nb::handle(v)));
    if (instance(v, decimal_)) return truthy(nb::handle(v).attr("is_nan")());
    return false;
}

std::optional<double> text_to_float(nb::handle text) {
    PyObject* f = PyFloat_FromString(text.ptr());
    if (!f) {
        if (!clear_error_if(PyExc_ValueError)) throw nb::python_error();
        return std::nullopt;
    }
    double v = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return v;
}

double int_log2(nb::handle n) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (!overflow) return v == 0 ? 0.0 : std::log2(std::fabs(static_cast<double>(v)));
    nb::object magnitude = checked(PyNumber_Absolute(n.ptr()));  // what abs(n) gives
    return nb::cast<double>(library_function<"math", "log2">()(magnitude));
}

void limit_int_bits(double estimated_bits) {
    if (estimated_bits > kMaxIntBits) raise(PyExc_OverflowError, "integer result too large");
}

}  // namespace nvx::wrangle2
