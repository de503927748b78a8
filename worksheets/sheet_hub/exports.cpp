// CSV and JSON exports of the worksheet's present frame: written beside the
// target under ".tmp" and moved onto it, so a target is only ever replaced by
// a complete file. The writer sees the ".tmp" name, so pandas never infers a
// compression from the target's ending. The ".tmp" file is an
// nvx::ReplacedFile of that fixed name: two exports to one target take turns.
#include "sheet_hub.hpp"

#include "nvx/replaced_file.hpp"

namespace nvx::sheet_hub {

namespace {

enum class Format { csv, json };

// A row or column label as pandas' JSON writer names it: dates and durations
// by their number (nullptr here), anything else by its str().
nb::object label_text(PyObject* label, nb::handle date, nb::handle delta) {
    if (PyUnicode_CheckExact(label)) return nb::borrow(label);
    if (PyObject_IsInstance(label, date.ptr()) == 1 || PyObject_IsInstance(label, delta.ptr()) == 1) return {};
    if (PyErr_Occurred()) throw nb::python_error();
    return checked(PyObject_Str(label));
}

// pandas' JSON writer crashes the interpreter on a row or column label that has
// no UTF-8 form (it fails properly only for values): such a label fails here,
// with the UnicodeEncodeError a value gives.
void check_labels_encodable(nb::handle df) {
    nb::object date = import_attr("datetime", "date"), delta = import_attr("datetime", "timedelta");
    for (const char* axis : {"columns", "index"}) {
        for (nb::handle label : df.attr(axis)) {
            nb::object text = label_text(label.ptr(), date, delta);
            // The encoder's own error (not an encode() a subclass may override).
            if (text && has_lone_surrogate(text.ptr())) (void)checked(PyUnicode_AsUTF8String(text.ptr()));
        }
    }
}

constexpr const char* surrogate_text = "holds a text with a lone surrogate, which JSON cannot hold as UTF-8";
constexpr const char* name_not_text =
    "holds an object whose dir() lists a name that is no text, which JSON cannot hold";
constexpr const char* period_value = "holds a value of type Period, which JSON cannot hold";
constexpr const char* bytes_not_text = "holds a value of type bytes that is no UTF-8 text, which JSON cannot hold";
constexpr const char* date_beyond =
    "holds a date-time beyond the nanosecond range (1677-09-21 to 2262-04-11) in which JSON dates are written";

// Whether pandas' JSON writer would meet a name without a UTF-8 form in a cell,
// which crashes the interpreter inside pandas, or a text without one among the
// values, which fails there. The scan walks what the writer walks, in its
// order: a scalar is a value; an iterator, or an array of one or more
// dimensions, is never taken for one. Walked are an Index's values, a Series's
// values with its index labels as names, an object array's items, a
// DataFrame's cells with its labels as names, a dict's values with its keys as
// names (a key that is no text or bytes named by its str()), the items of a
// list, tuple or set; any other object is written as the dict its toDict()
// gives, or else by its attributes: every name dir() lists is encoded, and the
// values of the public, non-callable ones are walked. Containers are walked
// from snapshots (a key's __str__ may change them); one met again on its own
// path is not walked twice (the writer refuses the cycle itself); deep nesting
// is a RecursionError. The answer is what the column holds, or nullptr.
class CellScan {
public:
    CellScan() {
        nb::object np = import_module("numpy"), pd = import_module("pandas");
        ndarray_ = np.attr("ndarray");
        generic_ = np.attr("generic");
        index_ = pd.attr("Index");
        series_ = pd.attr("Series");
        frame_ = pd.attr("DataFrame");
        na_ = nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(pd.attr("NA").ptr())));
        decimal_ = import_attr("decimal", "Decimal");
        date_ = import_attr("datetime", "date");
        period_ = pd.attr("Period");
        timestamp_ = pd.attr("Timestamp");
        time_ = import_attr("datetime", "time");
        delta_ = import_attr("datetime", "timedelta");
    }

    const char* bad(PyObject* o) {
        signals_.tick();
        if (o == Py_None || PyBool_Check(o)) return nullptr;
        const bool array = is(o, ndarray_);
        if (!PyIter_Check(o) && !(array && array_field(o, "ndim").not_equal(nb::int_(0)))) {
            if (PyLong_Check(o) || PyFloat_Check(o)) return nullptr;
            // the writer decodes bytes as UTF-8 (its UnicodeDecodeError names no column)
            if (PyBytes_Check(o)) return utf8_bytes(o) ? nullptr : bytes_not_text;
            if (PyUnicode_Check(o)) return has_lone_surrogate(o) ? surrogate_text : nullptr;
            // the writer takes a date's nanoseconds since the epoch (an OverflowError beyond them)
            if (is(o, date_)) return in_nanosecond_range(o) ? nullptr : date_beyond;
            // a Period's attributes lead to ever new Periods and offsets: the writer recurses without end
            if (is(o, period_)) return period_value;
            if (array || is(o, decimal_) || is(o, time_) || is(o, delta_) || is(o, generic_) || is(o, na_))
                return nullptr;
        }
        for (PyObject* p : path_)
            if (p == o) return nullptr;
        RecursionGuard guard(" while checking a cell for JSON");
        path_.push_back(o);
        struct Pop {
            std::vector<PyObject*>& v;
            ~Pop() { v.pop_back(); }
        } pop{path_};
        nb::handle h(o);
        if (is(o, index_)) return bad_items(h);
        if (is(o, series_)) {
            if (const char* why = bad_labels(h.attr("index"))) return why;
            return bad_items(h);
        }
        if (array) {
            if (!array_field(o, "dtype").attr("kind").equal(nb::str("O"))) return nullptr;
            return bad_items(ndarray_.attr("tolist")(h));
        }
        if (is(o, frame_)) {
            for (const char* axis : {"index", "columns"})
                if (const char* why = bad_labels(h.attr(axis))) return why;
            return bad_columns(h, [](nb::handle) { return false; });
        }
        if (PyDict_Check(o)) return bad_dict(o);
        if (PyList_Check(o) || PyTuple_Check(o) || PyAnySet_Check(o)) return bad_items(h);
        nb::object to_dict = or_else<nb::object>(nb::object(), [&] { return nb::getattr(h, "toDict"); });
        if (to_dict) {
            // A toDict() that fails or gives no dict is written as null.
            nb::object d = or_else<nb::object>(nb::none(), [&] { return to_dict(); });
            return PyDict_Check(d.ptr()) ? bad_dict(d.ptr()) : nullptr;
        }
        // The writer encodes every name before it looks at the name's value; a
        // dir() that fails is its failure here.
        nb::object names = checked(PyObject_Dir(o));
        for (nb::handle name : names) {
            if (!PyUnicode_Check(name.ptr())) return name_not_text;
            if (has_lone_surrogate(name.ptr())) return surrogate_text;
            if (PyUnicode_GET_LENGTH(name.ptr()) > 0 && PyUnicode_READ_CHAR(name.ptr(), 0) == '_') continue;
            nb::object value = or_else<nb::object>(nb::object(), [&] { return nb::object(h.attr(name)); });
            if (!value || PyCallable_Check(value.ptr())) continue;
            if (const char* why = bad(value.ptr())) return why;
        }
        return nullptr;
    }

    // The object columns of a frame, by position (columns of one name are each
    // checked; other dtypes hold no containers or texts): `bad` of each cell
    // that `skip` lets through, the column's position when one is bad.
    template <class Skip>
    const char* bad_columns(nb::handle df, Skip&& skip, size_t* at = nullptr) {
        nb::object iloc = df.attr("iloc");
        for (size_t i = 0, n = nb::len(nb::object(df.attr("columns"))); i < n; ++i) {
            nb::object column = iloc[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::int_(i))];
            if (!column.attr("dtype").attr("kind").equal(nb::str("O"))) continue;
            nb::object cells = column.attr("tolist")();
            for (nb::handle cell : cells) {
                if (skip(cell)) continue;
                if (const char* why = bad(cell.ptr())) {
                    if (at) *at = i;
                    return why;
                }
            }
        }
        return nullptr;
    }

private:
    // The array's own field, as the writer reads it (a subclass's property is not asked).
    nb::object array_field(PyObject* o, const char* name) { return ndarray_.attr(name).attr("__get__")(nb::handle(o)); }
    bool is(PyObject* o, nb::handle cls) {
        int r = PyObject_IsInstance(o, cls.ptr());
        if (r < 0) throw nb::python_error();
        return r == 1;
    }
    const char* bad_items(nb::handle container) {
        nb::object items = checked(PySequence_List(container.ptr()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i)
            if (const char* why = bad(PyList_GET_ITEM(items.ptr(), i))) return why;
        return nullptr;
    }
    const char* bad_dict(PyObject* d) {
        nb::object items = checked(PyDict_Items(d));
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.ptr()); i < n; ++i) {
            PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
            if (bad_key(PyTuple_GET_ITEM(pair, 0))) return surrogate_text;
            if (const char* why = bad(PyTuple_GET_ITEM(pair, 1))) return why;
        }
        return nullptr;
    }
    bool bad_key(PyObject* key) {
        if (PyUnicode_Check(key)) return has_lone_surrogate(key);
        if (PyBytes_Check(key)) return false;  // decoded by the writer, which raises properly
        nb::object text = checked(PyObject_Str(key));
        return has_lone_surrogate(text.ptr());
    }
    const char* bad_labels(nb::handle labels) {
        nb::object items = checked(PySequence_List(labels.ptr()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            nb::object text = label_text(PyList_GET_ITEM(items.ptr(), i), date_, delta_);
            if (text && has_lone_surrogate(text.ptr())) return surrogate_text;
        }
        return nullptr;
    }
    static bool utf8_bytes(PyObject* o) {
        PyObject* text = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(o), PyBytes_GET_SIZE(o), "strict");
        if (!text) {
            if (!clear_error_if(PyExc_UnicodeDecodeError)) throw nb::python_error();
            return false;
        }
        Py_DECREF(text);
        return true;
    }
    // A date, date-time or Timestamp within datetime64[ns] (NaT is missing, never beyond).
    bool in_nanosecond_range(PyObject* o) {
        return or_else<bool>(false, [&] {
            nb::object stamp = timestamp_(nb::handle(o));
            if (!has_attr(stamp, "as_unit")) return true;  // NaT
            (void)stamp.attr("as_unit")("ns");
            return true;
        });
    }
    nb::object ndarray_, generic_, index_, series_, frame_, na_, decimal_, date_, time_, delta_, period_, timestamp_;
    std::vector<PyObject*> path_;
    SignalCheck signals_;
};

// Every cell of the frame's object columns, but a text cell of its own: the
// writer refuses that properly, with its UnicodeEncodeError.
void check_cells_encodable(nb::handle df) {
    CellScan scan;
    size_t at = 0;
    const char* why = scan.bad_columns(df, [](nb::handle cell) { return PyUnicode_Check(cell.ptr()) != 0; }, &at);
    if (why)
        raise_text(PyExc_ValueError,
                   (Text() << "Column " << nb::repr(df.attr("columns")[nb::int_(at)]) << " " << why).done());
}

// pandas writes dates and durations as epoch milliseconds by default, a default
// pandas 3 deprecates (it warns at each such frame and will write ISO texts):
// on pandas 3 the export keeps the file's form by making those milliseconds
// itself from the columns pandas' writer converts, with the conversion it uses
// (.dt.as_unit("ms"): floored, out-of-range values and Arrow dates refused with
// pandas' own errors); missing values null, sparse columns made dense first.
// pandas 2 writes its own, as before; a frame without such columns is written as
// it is.
nb::object with_epoch_milliseconds(nb::handle df) {
    if (major_version("pandas") < 3) return nb::borrow(df);
    nb::object np = import_module("numpy");
    nb::object sparse = import_attr("pandas", "SparseDtype");
    nb::object out;
    const Py_ssize_t width = PyObject_Length(df.attr("columns").ptr());
    if (width < 0) throw nb::python_error();
    for (Py_ssize_t i = 0; i < width; ++i) {
        nb::object column = df.attr("iloc")[nb::make_tuple(import_attr("builtins", "slice")(nb::none()), i)];
        nb::object dtype = column.attr("dtype");
        const std::string kind = utf8(getattr_or(dtype, "kind", nb::str("")));
        if (kind != "M" && kind != "m") continue;
        // A sparse column's dates are made dense first: pandas' writer would warn for them too.
        if (nb::isinstance(dtype, sparse)) column = column.attr("sparse").attr("to_dense")();
        nb::object ms = column.attr("dt").attr("as_unit")("ms");
        if (!out) out = df.attr("copy")("deep"_a = false);
        nb::object array = ms.attr("array");
        nb::object numbers;
        if (has_attr(array, "asi8")) {
            nb::object missing = ms.attr("isna")().attr("to_numpy")();
            numbers =
                import_attr("pandas.arrays", "IntegerArray")(np.attr("where")(missing, 0, array.attr("asi8")), missing);
        } else {
            numbers = ms.attr("astype")("int64[pyarrow]").attr("array");  // Arrow-backed: its own cast
        }
        out.attr("isetitem")(i, numbers);
    }
    return out ? out : nb::borrow(df);
}

nb::object export_to(nb::handle self, nb::handle file_path, Format format) {
    const bool csv = format == Format::csv;
    const char* done = csv ? "Completed saving to csv" : "Completed saving to json";
    return guarded(self, csv ? "Could not save to csv" : "Could not save to json", [&] {
        self.attr("add_sys_log_success")((Text() << (csv ? "Saving csv to " : "Saving json to ") << file_path).done());
        nb::object df = worksheet(self).attr("df");
        check(!df.is_none());
        if (csv) {
            ReplacedFile temporary(file_path, 0666, ".tmp");
            df.attr("to_csv")(temporary.path(), "index"_a = false, "encoding"_a = "utf-8");
            temporary.commit();
        } else {
            check_labels_encodable(df);
            check_cells_encodable(df);
            ReplacedFile temporary(file_path, 0666, ".tmp");
            with_epoch_milliseconds(df).attr("to_json")(temporary.path());
            temporary.commit();
        }
        Logger::of(self).debug(done);
        return global("OPResult")("msg"_a = done, "success"_a = true);
    });
}

}  // namespace

NVX_DEF(export_to_csv, "OPResult", (self), (file_path, "str")) { return export_to(self, file_path, Format::csv); }

NVX_DEF(export_to_json, "OPResult", (self), (file_path, "str")) { return export_to(self, file_path, Format::json); }

}  // namespace nvx::sheet_hub
