// Excel workbooks. The export writes the preparation workbook in openpyxl's
// write-only mode (rows stream out as they are appended, so a large frame is
// never held twice); the import sends an edited workbook to the worksheet's
// worker process, which answers with command lines.
#include "sheet_hub.hpp"

#include "nvx/replaced_file.hpp"

namespace nvx::sheet_hub {

namespace {

// The library is loaded by the export itself: the package works without it.
struct Openpyxl {
    nb::object workbook, write_only_cell, dataframe_to_rows, get_column_letter, error_codes, illegal_character_error;
};

Openpyxl load_openpyxl() {
    try {
        return {import_attr("openpyxl", "Workbook"),
                import_attr("openpyxl.cell", "WriteOnlyCell"),
                import_attr("openpyxl.utils.dataframe", "dataframe_to_rows"),
                import_attr("openpyxl.utils", "get_column_letter"),
                import_attr("openpyxl.cell.cell", "ERROR_CODES"),
                import_attr("openpyxl.utils.exceptions", "IllegalCharacterError")};
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        Handling handling(e);
        raise_from(PyExc_SystemError,
                   (Text() << "Could not import openpyxl. Please try to manually install it " << e.value()).done(),
                   e.value());
    }
}

// None, or a value not equal to itself (NaN, NaT). Identity must not count as
// equality here, so the comparison is made, not short-cut.
bool is_missing(nb::handle value) {
    if (value.is_none()) return true;
    return truthy(checked(PyObject_RichCompare(value.ptr(), value.ptr(), Py_NE)));
}

bool all_cells_are_none(nb::handle row) {
    for (nb::handle cell : row)
        if (!is_missing(cell)) return false;
    return true;
}

// openpyxl types some texts itself: two or more characters beginning with "="
// become a formula, an error name ("#N/A", "#REF!", ...) an error value. Users'
// data such as "=1+1" or "#N/A" must stay the text it is, so these go into text
// cells. A lone surrogate has no form in the workbook's XML (openpyxl would write
// a character reference no reader accepts): refused as openpyxl refuses control
// characters, before the workbook is saved.
bool needs_text_cell(const Openpyxl& xl, nb::handle value) {
    PyObject* v = value.ptr();
    if (PyUnicode_Check(v)) {
        if (has_lone_surrogate(v))
            raise_text(xl.illegal_character_error.ptr(), (Text() << value << " cannot be used in worksheets.").done());
        const Py_ssize_t n = PyUnicode_GET_LENGTH(v);
        if (n == 0) return false;
        const Py_UCS4 first = PyUnicode_READ_CHAR(v, 0);
        return (first == '=' && n > 1) || (first == '#' && contains(xl.error_codes, value));
    }
    if (PyBytes_Check(v)) {
        const Py_ssize_t n = PyBytes_GET_SIZE(v);
        if (n == 0) return false;
        const char first = PyBytes_AS_STRING(v)[0];
        // The error names are ASCII: the bytes compare as their text would.
        return (first == '=' && n > 1) ||
               (first == '#' && contains(xl.error_codes, nb::str(PyBytes_AS_STRING(v), static_cast<size_t>(n))));
    }
    return false;
}

nb::object cell_of(const Openpyxl& xl, nb::handle sheet, nb::handle value, const char* style) {
    const bool as_text = needs_text_cell(xl, value);
    nb::object cell = xl.write_only_cell(sheet, "value"_a = value);
    if (style) cell.attr("style") = style;
    if (as_text) cell.attr("data_type") = "s";
    return cell;
}

// The row as `sheet` is to receive it: the texts openpyxl would retype as text
// cells of that sheet (a cell belongs to one sheet), everything else as plain values.
nb::object kept_as_written(const Openpyxl& xl, nb::handle sheet, nb::list row) {
    nb::list out;
    bool changed = false;
    for (nb::handle value : row) {
        if (needs_text_cell(xl, value)) {
            out.append(cell_of(xl, sheet, value, nullptr));
            changed = true;
        } else {
            out.append(value);
        }
    }
    return changed ? nb::object(out) : nb::object(row);
}

nb::object styled(const Openpyxl& xl, nb::handle sheet, nb::list row) {
    nb::list out;
    for (nb::handle value : row) out.append(cell_of(xl, sheet, value, "Pandas"));
    return out;
}

const char* type_word(nb::handle dtype) {
    nb::str t = str(dtype);
    if (contains(t, "int")) return "Integer";
    if (contains(t, "float")) return "Float";
    if (contains(t, "bool")) return "Bool";
    return "String";
}

// openpyxl refuses a cell value it has no Excel type for (a Period, an
// Interval, a list, bytes that are no UTF-8 text) only inside its row writer,
// whose failure arrives without a message. So every cell of the frame's object
// columns (Period and Interval columns among them) that is no plain number,
// text or missing value is offered to a write-only cell first, by openpyxl's
// own rule, before anything is written; a refusal names the column and the
// value's type, openpyxl's error as its cause.
void check_cells_writable(const Openpyxl& xl, nb::handle sheet, nb::handle df) {
    nb::object iloc = df.attr("iloc");
    nb::object columns = df.attr("columns");
    const size_t width = nb::len(columns);
    for (size_t i = 0; i < width; ++i) {
        nb::object column = iloc[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::int_(i))];
        nb::object kind = getattr_or(column.attr("dtype"), "kind", nb::none());
        if (!kind.equal(nb::str("O"))) continue;
        nb::object cells = column.attr("tolist")();
        for (nb::handle cell : cells) {
            check_signals();
            PyObject* v = cell.ptr();
            if (v == Py_None || PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) ||
                PyBool_Check(v) || is_missing(cell))
                continue;
            try {
                (void)xl.write_only_cell(sheet, "value"_a = cell);
            } catch (nb::python_error& e) {
                rethrow_unless_ordinary(e);
                nb::str text = (Text() << "Column " << nb::repr(columns[nb::int_(i)]) << " holds a value of type "
                                       << nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(v))).attr("__qualname__")
                                       << ", which Excel cannot hold")
                                   .done();
                raise_from(PyExc_ValueError, text, e.value());
            }
        }
    }
}

nb::object exported_frame(nb::handle df, nb::handle sampling_method, nb::handle sample_size) {
    nb::object chosen;
    if (!sample_size.is_none()) {
        check(!sampling_method.is_none());
        nb::object method = sampling_method.attr("upper")();
        if (method.equal(nb::str("TOP"))) chosen = df.attr("head")(sample_size);
        else if (method.equal(nb::str("RANDOM"))) chosen = df.attr("sample")("n"_a = sample_size);
        else if (method.equal(nb::str("BOTTOM"))) chosen = df.attr("tail")(sample_size);
        else chosen = df.attr("copy")();
    } else {
        chosen = df.attr("copy")();
    }
    return chosen.attr("reset_index")("drop"_a = true);
}

}  // namespace

NVX_DEF(export_to_xl, "OPResult", (self), (export_file_path, "str"), (sampling_method, "Optional[str]", "ALL"),
        (sample_size, "Optional[int]", 50000), (for_xl_prep, "", true)) {
    const bool for_preparation = truthy(for_xl_prep);
    nb::object book;
    try {
        self.attr("timer").attr("start")();
        Openpyxl xl = load_openpyxl();

        nb::object source = worksheet(self).attr("df");
        check(!source.is_none());
        nb::object df = exported_frame(source, sampling_method, sample_size);

        // Sheet states, panes and column visibility go before the first row:
        // a write-only sheet cannot change them afterwards.
        book = xl.workbook("write_only"_a = true);
        nb::object ws_data = book.attr("create_sheet")("Data");
        check_cells_writable(xl, ws_data, df);
        ws_data.attr("freeze_panes") = "A2";
        nb::object ws_original, ws_data_types;
        if (for_preparation) {
            ws_original = book.attr("create_sheet")("__Original_Data");
            ws_data_types = book.attr("create_sheet")("__Data_Types");
            ws_original.attr("sheet_state") = "veryHidden";
            ws_data_types.attr("sheet_state") = "veryHidden";
            ws_data.attr("column_dimensions")["A"].attr("hidden") = nb::bool_(true);
            nb::list header;
            header.append("index");
            header.append("Integer");
            ws_data_types.attr("append")(header);
            for (nb::handle item : df.attr("dtypes").attr("items")()) {
                auto [label, dtype] = unpack<2>(item);
                nb::list row;
                row.append(label);
                row.append(type_word(dtype));
                ws_data_types.attr("append")(kept_as_written(xl, ws_data_types, row));
            }
        }

        size_t row_num = 0;
        for (nb::handle row : xl.dataframe_to_rows(df, "index"_a = for_preparation, "header"_a = true)) {
            check_signals();
            if (all_cells_are_none(row)) continue;
            nb::list row_list = nb::borrow<nb::list>(checked(PySequence_List(row.ptr())));
            if (for_preparation) {
                if (row_num == 0) row_list[0] = "index";
                ws_original.attr("append")(kept_as_written(xl, ws_original, row_list));
            }
            if (row_num == 0) ws_data.attr("append")(styled(xl, ws_data, row_list));
            else ws_data.attr("append")(kept_as_written(xl, ws_data, row_list));
            ++row_num;
        }

        if (for_preparation) {
            size_t columns = nb::len(nb::object(df.attr("columns")));
            size_t row_count = nb::len(df);
            ws_data.attr("auto_filter").attr("ref") =
                (Text() << "A1:" << xl.get_column_letter(columns + 1) << std::to_string(row_count + 2)).done();
        }

        nb::object original_file_path = nb::borrow(export_file_path);
        // "<target>.tmp", held from here to the rename: two exports to one target take turns.
        ReplacedFile temporary(original_file_path, 0666, ".tmp");
        book.attr("save")(temporary.path());
        book.attr("close")();
        temporary.commit();

        return self.attr("success")((Text()
                                     << "Excel export completed in " << self.attr("timer").attr("seconds_passed")()
                                     << " seconds. File: " << original_file_path)
                                        .done());
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        Handling handling(e);
        nb::str msg = (Text() << "Excel Export Failed failed (" << e.value() << ")").done();
        nb::object details = global("Err").attr("get_err_traceback")();
        // A write-only sheet left open keeps its row writer, which fails when the collector ends it ("I/O
        // operation on closed file", unraisable): each is closed here, once, what closing raises dropped.
        auto dropped = [](nb::python_error&) {};
        if (book.is_valid())
            or_else_with(
                [&] {
                    for (nb::handle sheet : book.attr("worksheets"))
                        or_else_with([&] { sheet.attr("close")(); }, dropped);
                },
                dropped);
        return self.attr("error")("msg"_a = msg, "details"_a = details);
    }
}

NVX_DEF(import_from_xl, "Tuple[Optional[str], Optional[str], OPResult]", (self), (import_file_path, "str")) {
    if (!truthy(global("os").attr("path").attr("exists")(import_file_path)))
        raise_text(PyExc_FileNotFoundError, (Text() << "Excel file " << import_file_path << " not found").done());
    nb::object gateway = self.attr("webs_gateway");
    check(!gateway.is_none());

    // The worker-side service names Windows paths too: split by its rules everywhere.
    nb::object ntpath = import_module("ntpath");
    nb::object folder = ntpath.attr("dirname")(import_file_path);
    nb::object file_name = ntpath.attr("basename")(import_file_path);

    nb::object hub = global("api_hub_glbl");
    nb::list paths;
    paths.append(import_file_path);
    hub.attr("upload_files")("client_path_list"_a = paths, "client_path_to_cut"_a = folder,
                             "node_path"_a = global("CoreSpec").attr("EXCEL_CACHE_ON_NODE"),
                             "webs_gateway"_a = gateway);

    nb::object xl_detect_request = import_attr("norvanecore.api_def", "XLImportRequest")("file_name"_a = file_name);
    nb::object xl_detect_response =
        hub.attr("get_response")("request"_a = xl_detect_request, "webs_gateway"_a = gateway);
    nb::object op_result = xl_detect_response.attr("op_result");
    check(!op_result.is_none());
    if (truthy(op_result.attr("success")))
        return nb::make_tuple(xl_detect_response.attr("dp_content"), xl_detect_response.attr("dp_err_warning"),
                              op_result);
    return nb::make_tuple(nb::none(), nb::none(), op_result);
}

}  // namespace nvx::sheet_hub
