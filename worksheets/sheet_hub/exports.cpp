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
