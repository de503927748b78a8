// CSV and JSON exports of the worksheet's present frame: written beside the
// target under ".tmp" and moved onto it, so a target is only ever replaced by
// a complete file. The writer sees the ".tmp" name, so pandas never infers a
// compression from the target's ending.
#include "sheet_hub.hpp"

namespace nvx::sheet_hub {

nb::object temporary_path(nb::handle target) {
    nb::object path = checked(PyOS_FSPath(target.ptr()));
    return checked(PyNumber_Add(path.ptr(), nb::str(".tmp").ptr()));
}

namespace {

enum class Format { csv, json };

// pandas' JSON writer crashes the interpreter on a row or column label that has
// no UTF-8 form (it fails properly only for values): such a label fails here,
// with the UnicodeEncodeError a value gives.
void check_labels_encodable(nb::handle df) {
    for (const char* axis : {"columns", "index"}) {
        for (nb::handle label : df.attr(axis)) {
            // The encoder's own error (not an encode() a subclass may override).
            if (PyUnicode_Check(label.ptr()) && has_lone_surrogate(label.ptr()) &&
                !nb::steal(PyUnicode_AsUTF8String(label.ptr())))
                throw nb::python_error();
        }
    }
}

// Whether pandas' JSON writer would meet a text without a UTF-8 form in a cell:
// a dict key (a key that is no text or bytes is written as its str()) crashes
// the interpreter inside pandas, a value fails there; both are found here first.
// Containers are walked from snapshots (a key's __str__ may change them); one
// met again on its own path is not walked twice (the writer refuses the cycle
// itself); deep nesting is a RecursionError.
class CellScan {
public:
    bool bad(PyObject* o) {
        signals_.tick();
        if (PyUnicode_Check(o)) return has_lone_surrogate(o);
        const bool dict = PyDict_Check(o);
        if (!dict && !PyList_Check(o) && !PyTuple_Check(o) && !PyAnySet_Check(o)) return false;
        for (PyObject* p : path_)
            if (p == o) return false;
        RecursionGuard guard(" while checking a cell for JSON");
        path_.push_back(o);
        struct Pop {
            std::vector<PyObject*>& v;
            ~Pop() { v.pop_back(); }
        } pop{path_};
        if (dict) {
            nb::object items = checked(PyDict_Items(o));
            for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.ptr()); i < n; ++i) {
                PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
                if (bad_key(PyTuple_GET_ITEM(pair, 0)) || bad(PyTuple_GET_ITEM(pair, 1))) return true;
            }
            return false;
        }
        nb::object items = checked(PySequence_List(o));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i)
            if (bad(PyList_GET_ITEM(items.ptr(), i))) return true;
        return false;
    }

private:
    bool bad_key(PyObject* key) {
        if (PyUnicode_Check(key)) return has_lone_surrogate(key);
        if (PyBytes_Check(key)) return false;  // decoded by the writer, which raises properly
        nb::object text = checked(PyObject_Str(key));
        return has_lone_surrogate(text.ptr());
    }
    std::vector<PyObject*> path_;
    SignalCheck signals_;
};

// The object columns only (other dtypes hold no containers or texts), by
// position, so columns of the same name are each checked.
void check_cells_encodable(nb::handle df) {
    nb::object iloc = df.attr("iloc"), columns = df.attr("columns");
    CellScan scan;
    for (size_t i = 0, n = nb::len(columns); i < n; ++i) {
        nb::object column = iloc[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::int_(i))];
        if (!column.attr("dtype").attr("kind").equal(nb::str("O"))) continue;
        nb::object cells = column.attr("tolist")();
        for (nb::handle cell : cells) {
            // A text cell of its own the writer refuses properly, with its UnicodeEncodeError.
            if (PyUnicode_Check(cell.ptr())) continue;
            if (scan.bad(cell.ptr()))
                raise_text(PyExc_ValueError, (Text() << "Column " << nb::repr(columns[nb::int_(i)])
                                                     << " holds a text with a lone surrogate, which JSON cannot "
                                                        "hold as UTF-8")
                                                 .done());
        }
    }
}

nb::object export_to(const Args& a, Format format) {
    nb::handle self = a[0], file_path = a[1];
    const bool csv = format == Format::csv;
    const char* done = csv ? "Completed saving to csv" : "Completed saving to json";
    return guarded(self, csv ? "Could not save to csv" : "Could not save to json", [&] {
        self.attr("add_sys_log_success")((Text() << (csv ? "Saving csv to " : "Saving json to ") << file_path).done());
        nb::object temporary = temporary_path(file_path);
        nb::object df = worksheet(self).attr("df");
        check(!df.is_none());
        if (csv)
            df.attr("to_csv")(temporary, "index"_a = false, "encoding"_a = "utf-8");
        else {
            check_labels_encodable(df);
            check_cells_encodable(df);
            df.attr("to_json")(temporary);
        }
        nb::object os = global("os");
        if (truthy(os.attr("path").attr("exists")(temporary))) os.attr("replace")(temporary, file_path);
        class_logger(self).attr("debug")(done);
        return global("OPResult")("msg"_a = done, "success"_a = true);
    });
}

}  // namespace

nb::object export_to_csv(const Args& a) { return export_to(a, Format::csv); }

nb::object export_to_json(const Args& a) { return export_to(a, Format::json); }

}  // namespace nvx::sheet_hub
