// The walk of a text column's entries: reading the slots in place, the
// column helpers and the value tests the walks share (text_walk.hpp).
#include "preparation/wrangle2/text_walk.hpp"

namespace nvx::wrangle2 {

// The text form of a value: a str as it is, anything else by str().
nb::object text_form(PyObject* v) {
    if (PyUnicode_CheckExact(v)) return nb::borrow(v);
    return checked(PyObject_Str(v));
}

// A text's UTF-8 form, or nothing for one that has none (a lone surrogate).
std::optional<std::string_view> utf8_form(PyObject* s) {
    if (!PyUnicode_Check(s)) return std::nullopt;
    Py_ssize_t size = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s, &size);
    if (!p) {
        clear_error_if(PyExc_UnicodeEncodeError);
        return std::nullopt;
    }
    return std::string_view(p, size_t(size));
}

// The address and stride of `values`' slots, from its array interface.
void point_at_slots(TextSlots& t) {
    nb::dict ai = nb::cast<nb::dict>(t.values.attr("__array_interface__"));
    auto [address, read_only] = unpack<2>(ai["data"]);
    t.data = reinterpret_cast<const std::byte*>(nb::cast<uintptr_t>(address));
    nb::object strides = ai["strides"];
    t.stride = strides.is_none() ? Py_ssize_t(sizeof(PyObject*)) : nb::cast<Py_ssize_t>(strides[0]);
    t.length = nb::len(t.values);
    t.pin = pin_buffer(t.values);
}

std::optional<TextSlots> text_slots(nb::handle col) {
    nb::object pd = loaded_module("pandas");
    if (!pd) return std::nullopt;
    if (Py_TYPE(col.ptr()) != reinterpret_cast<PyTypeObject*>(pd.attr("Series").ptr())) return std::nullopt;
    nb::object numpy = import_module("numpy");
    nb::object dtype = col.attr("dtype");
    TextSlots t;
    t.series = nb::borrow(col);
    if (dtype.is(numpy.attr("dtype")("O"))) {
        t.values = col.attr("_values");
    } else if (Py_TYPE(dtype.ptr()) == reinterpret_cast<PyTypeObject*>(pd.attr("StringDtype").ptr()) &&
               nb::str(dtype.attr("storage")).equal(nb::str("python"))) {
        t.values = col.attr("array").attr("_ndarray");
        if (getattr_or(dtype, "na_value", nb::none()).is(pd.attr("NA"))) t.string_dtype = true;
        else t.nan_string = true;
    } else {
        return std::nullopt;
    }
    if (Py_TYPE(t.values.ptr()) != reinterpret_cast<PyTypeObject*>(numpy.attr("ndarray").ptr()) ||
        !t.values.attr("dtype").is(numpy.attr("dtype")("O")) || nb::cast<int>(t.values.attr("ndim")) != 1)
        return std::nullopt;
    point_at_slots(t);
    return t;
}

// The slots of a one-dimensional object ndarray (not a Series: nothing to build a result on).
TextSlots object_slots(nb::object array) {
    TextSlots t;
    t.values = std::move(array);
    point_at_slots(t);
    return t;
}

// The text column of a twin's argument, through the class's own helpers.
nb::object text_column(nb::handle engine, nb::handle row_count, nb::handle value) {
    nb::object cls = global("WrangleC2");
    nb::object pdx = cls.attr("get_pdx")(engine);
    return cls.attr("get_column")(pdx, row_count, "string", value);
}

bool is_missing(PyObject* v) {
    if (PyUnicode_Check(v)) return false;
    Missing missing;
    return missing(v);
}

// A twin over the text column of `value`: walked in place, or through the
// accessor (`fallback`) for other columns.
// A category column of texts is walked as its texts, each entry its category's
// text (a missing entry NaN).
nb::object categories_as_texts(nb::object col) {
    const PandasObjects* pandas = pandas_objects();
    if (!pandas || Py_TYPE(col.ptr()) != pandas->series) return col;
    nb::object dtype = col.attr("dtype");
    nb::object categorical = nb::borrow(pandas->module).attr("CategoricalDtype");
    if (Py_TYPE(dtype.ptr()) != reinterpret_cast<PyTypeObject*>(categorical.ptr())) return col;
    nb::object categories = dtype.attr("categories");
    nb::object kind = categories.attr("dtype");
    nb::object object_dtype = import_attr("numpy", "dtype")("O");
    if (nb::len(categories) == 0) return col.attr("astype")(object_dtype);  // only missing entries
    if (!kind.is(object_dtype) && !nb::isinstance(kind, nb::borrow(pandas->module).attr("StringDtype"))) return col;
    return col.attr("astype")(kind);
}

// An attribute counts as present when reading it succeeds: a read that raises
// anything counts as absent (not hasattr's AttributeError only); interrupts and
// exit requests pass.
bool attr_readable(nb::handle v, const char* name) {
    return or_else(false, [&] { return nb::object(v.attr(name)).is_valid(); });
}

// A single value rather than a column: no dtype, or a NumPy scalar or 0-d array.
bool single_value(nb::handle v) {
    if (!attr_readable(v, "dtype")) return true;
    nb::object numpy = import_module("numpy");
    if (PyObject_TypeCheck(v.ptr(), reinterpret_cast<PyTypeObject*>(numpy.attr("generic").ptr()))) return true;
    return Py_TYPE(v.ptr()) == reinterpret_cast<PyTypeObject*>(numpy.attr("ndarray").ptr()) &&
           nb::cast<int>(v.attr("ndim")) == 0;
}

bool is_series(nb::handle v) {
    return Py_TYPE(v.ptr()) == reinterpret_cast<PyTypeObject*>(import_attr("pandas", "Series").ptr());
}

}  // namespace nvx::wrangle2
