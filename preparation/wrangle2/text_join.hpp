// Values written as texts, as the row forms' str() writes them: a column's
// row values read as the row loop reads them (RowValues), a column's texts row
// by row (ColumnTexts: numbers written in C++ as their NumPy scalars print),
// texts joined in one allocation (concat), and the joining twins' one pass over
// Arrow text columns and single texts (arrow_join), its result Arrow data of
// the first column's text dtype. Results keep their source's text dtype
// (keep_text_dtype).
#pragma once

#include "preparation/wrangle2/text_walk.hpp"

namespace nvx::wrangle2 {

// The values a column's rows hand the row-wise forms, as the row loop reads them:
// an exact Series' NumPy scalars (plain NumPy dtypes) or boxed values (Timestamp,
// pd.NA ...), object and Python-stored "string" columns in place; an exact
// one-dimensional ndarray's elements. Nothing for any other value.
struct RowValues {
    std::optional<TextSlots> slots;
    nb::object list;
    Py_ssize_t length = 0;
    PyObject* at(Py_ssize_t i) const { return slots ? slots->at(i) : PyList_GET_ITEM(list.ptr(), i); }
};

std::optional<RowValues> row_values(nb::handle col);

// The texts joined, in one allocation (ASCII texts copied as bytes).
PyObject* concat(PyObject* const* pieces, size_t count);
PyObject* concat(const std::vector<nb::object>& pieces);

// A column's texts, row by row, as the row path's str() gives them: float64,
// int64 and bool buffers written in C++ as their NumPy scalars print
// (float64 as repr, integers in decimal, True/False), other columns through
// their row values.
struct ColumnTexts {
    std::optional<RowValues> rows;
    std::optional<NumericColumn> numbers;
    Py_ssize_t length = 0;

    // Asks for the text of a row read in place ahead of its turn: texts lie apart in memory.
    void prefetch(Py_ssize_t i) const {
        if (rows && rows->slots && i < length) __builtin_prefetch(rows->slots->at(i));
    }
    // The row's value when it is an exact str held by the column (borrowed), else nullptr.
    PyObject* exact_text(Py_ssize_t i) const {
        if (!rows) return nullptr;
        PyObject* v = rows->at(i);
        return PyUnicode_CheckExact(v) ? v : nullptr;
    }
    PyObject* text(Py_ssize_t i) const {  // a new reference; nullptr with an error set
        if (rows) {
            // held while str() runs: a value's __str__ may change the column read in place
            nb::object v = nb::borrow(rows->at(i));
            return PyUnicode_CheckExact(v.ptr()) ? v.release().ptr() : PyObject_Str(v.ptr());
        }
        const std::byte* p = numbers->data + i * numbers->stride;
        if (numbers->kind == Kind::f64) {
            double v;
            std::memcpy(&v, p, sizeof v);
            char* digits = PyOS_double_to_string(v, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
            if (!digits) return nullptr;
            PyObject* r = PyUnicode_FromString(digits);
            PyMem_Free(digits);
            return r;
        }
        if (numbers->kind == Kind::i64) {
            int64_t v;
            std::memcpy(&v, p, sizeof v);
            char digits[24];
            int n = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(v));
            return PyUnicode_FromStringAndSize(digits, n);
        }
        static PyObject* true_text = PyUnicode_InternFromString("True");
        static PyObject* false_text = PyUnicode_InternFromString("False");
        return Py_NewRef(*reinterpret_cast<const uint8_t*>(p) ? true_text : false_text);
    }
};

std::optional<ColumnTexts> column_texts(nb::handle col);

// A column's texts as an object array.
nb::object texts_of(const ColumnTexts& col);

// The result on a Series' index and name, with its attrs (`method` given to __finalize__ when not null).
nb::object on_series(nb::handle series, nb::object values, const char* method);

// A Series name whose comparison with another such name runs no Python code.
bool plain_name(nb::handle name);

// Texts made from a text column keep its text type: an object result of a
// "string" / "str" column (a category's whose categories are such texts) is
// given that dtype; any other result stays as it is.
nb::object keep_text_dtype(nb::handle source, nb::object result);

// The joining twins on Arrow-backed text columns sharing one index object and
// single exact texts, in one pass over the columns' bytes: each row's pieces
// (a missing entry by its str(), "nan" or "<NA>", as the row form writes it)
// written straight into the result's Arrow data, a column of the first
// column's text dtype. The result's name: the first column's, or with
// `shared_name` the one every column shares (else None). Nothing for any other
// mix of values.
bool plain_name(nb::handle name);
std::optional<nb::object> arrow_join(Rest given, bool shared_name);

// The elements of a NumPy-module column, flat, and the shape to give back.
struct Elements {
    nb::object list, shape;
};
Elements elements(nb::handle col);

// A NumPy-module twin's column: the value itself, or for a plain value what NumPy's
// array makes of it (a list gives its entries); nothing for a single value.
nb::object entries(nb::handle col);

// The object array in the elements' shape.
nb::object shaped(const ObjectArray& out, const Elements& e);

// A GPU column's values on the host: CuPy holds no texts, so the twins that
// make texts build them as they do for NumPy, from the codes copied over.
nb::object on_host(nb::handle col);

}  // namespace nvx::wrangle2
