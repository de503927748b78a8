// What kind of file a path holds (binary data, a ZIP archive, a file the
// application opens) and the read statistics of workbooks and of any other file.
#include "reads.hpp"

namespace nvx::local_dataset {
namespace {

using namespace reads;

// The 230 byte values that text may hold: bell, backspace, tab, line feed, form
// feed, carriage return, escape and 32 to 255 but delete. Bytes from 128 on count
// as text, so UTF-8 and single-byte encodings are not taken for binary data.
const std::string& text_chars() {
    // Built on the first call and shared by later ones; initialisation of a function-local static
    // is thread-safe in C++.
    static const std::string chars = [] {
        std::string s = {7, 8, 9, 10, 12, 13, 27};
        // The counter is an int because an unsigned char would wrap at 255 and never reach 0x100.
        // The count is 7 + 224 - 1 = 230.
        for (int c = 0x20; c < 0x100; ++c)
            if (c != 0x7f) s.push_back(static_cast<char>(c));
        return s;
    }();
    return chars;
}

// The processing time is fixed at 0 for both callers, since neither of them measures a reading
// speed.
nb::object read_stats(nb::handle file_size, nb::handle estimated_rows, nb::handle encoding, nb::handle confidence,
                      nb::handle preview_text, nb::handle preview_df) {
    return global("LocalDatasetReadStats")("file_size"_a = file_size, "estimated_rows"_a = estimated_rows,
                                           "estimated_sec_to_process_1_mb"_a = nb::int_(0), "encoding"_a = encoding,
                                           "encoding_confidence"_a = confidence, "preview_text"_a = preview_text,
                                           "preview_df"_a = preview_df);
}

}  // namespace

NVX_DEF(is_binary_string, "bool", (self), (input_bytes, "bytes")) {
    try {
        const std::string& chars = text_chars();
        // With None as the table, translate only deletes the listed bytes, so what is left is the
        // non-text part: b"a\x00b" leaves b"\x00" and gives True, while empty input leaves nothing
        // and gives False.
        nb::object rest = input_bytes.attr("translate")(nb::none(), nb::bytes(chars.data(), chars.size()));
        return nb::bool_(truthy(rest));
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
    }
    Logger::of(self).warning("Could not detect if file is binary");
    // Answering True makes _get_any_file_read_stats skip encoding detection and decoding for this
    // block.
    return nb::bool_(true);
}

NVX_DEF(is_zip_file, "bool", (file_path, "str")) {
    try {
        return import_attr("zipfile", "is_zipfile")(file_path);
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
    }
    // A static operation has no self to take a logger from, so the message goes to standard error.
    print_line(Stream::err, (Text() << "Could not detect if " << file_path << " is a zip file").done());
    return nb::bool_(false);
}

NVX_DEF(can_app_open, "bool", (path, "Optional[str]")) {
    // None and the empty text stop here, before endswith is called on them.
    if (!truthy(path)) return nb::bool_(false);
    nb::object endings[] = {nb::str(".csv"), constant("APP_FILE_TYPE"), nb::str(".parquet"), nb::str(".part"),
                            nb::str(".xlsx")};
    for (const nb::object& ending : endings)
        if (truthy(path.attr("endswith")(ending))) return nb::bool_(true);
    return nb::bool_(false);
}

// The text is only the first block of the file, so a JSON document longer than that is normally
// cut short and fails to parse; it then comes back unchanged, as does text from a file of another
// type.
NVX_DEF(_make_text_pretty, "str", (self), (file_path, "str"), (preview_text, "str")) {
    if (!truthy(file_path.attr("endswith")(".json"))) return nb::borrow(preview_text);
    try {
        nb::object json_dict = json_loads(preview_text);
        return import_attr("json", "dumps")(json_dict, "indent"_a = 4);
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        {
            // The error is the one being handled only within this scope, so the log call that
            // takes its exception info must stay inside.
            Handling handling(e);
            Logger::of(self).debug((Text() << "Could not make json pretty for " << file_path).done(),
                                   exc_info_handled());
        }
    }
    return nb::borrow(preview_text);
}

NVX_DEF(_get_any_file_read_stats, "LocalDatasetReadStats", (self), (file_path, "str")) {
    nb::object file_size = size_of(file_path);
    nb::object block_size = constant("KB_TO_READ_FOR_PREVIEW_AND_ESTIMATIONS") * nb::int_(1024);
    // These values stand for a binary file, which skips the detection below.
    nb::object encoding = nb::str("?"), confidence = nb::float_(0.0), preview_text = nb::none();
    {
        OpenFile file(builtin("open")(file_path, "rb"));
        // One bounded read serves the binary test, the detection and the preview, so a large file
        // is never loaded whole.
        nb::object file_data_top = file.attr("read")(block_size);
        if (!truthy(self.attr("is_binary_string")(file_data_top))) {
            auto [detected, detected_confidence] = unpack<2>(self.attr("_detect_encoding")(file_data_top));
            encoding = detected;
            confidence = detected_confidence;
            Logger::of(self).debug(
                (Text() << "Detected encoding: " << encoding << ", confidence: " << confidence).done());
            try {
                // Decoding is strict. A failure, such as the name "None" from a detector without
                // an answer, leaves the preview None but keeps the detected encoding and
                // confidence.
                preview_text = file_data_top.attr("decode")(encoding);
            } catch (nb::python_error& e) {
                rethrow_unless_ordinary(e);
                Logger::of(self).warning((Text() << "Could not get preview info for: " << file_path).done());
            }
        } else {
            Logger::of(self).debug((Text() << "File detected as binary, skipping preview: " << file_path).done());
        }
        file.close();
    }
    // A None preview, from binary or undecodable data, must not reach the JSON parser.
    if (!preview_text.is_none())
        preview_text = self.attr("_make_text_pretty")("file_path"_a = file_path, "preview_text"_a = preview_text);
    return read_stats(file_size, nb::none(), encoding, confidence, preview_text, nb::none());
}

NVX_DEF(_get_xlsx_file_read_stats, "LocalDatasetReadStats", (self), (file_path, "str")) {
    nb::object df = nb::none();
    try {
        // The workbook is read in full, and the same frame gives both the row count and the
        // preview. On failure both stay None and the statistics are still returned.
        df = pd().attr("read_excel")(file_path);
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        {
            Handling handling(e);
            Logger::of(self).debug((Text() << "Could not read df from Excel file " << file_path).done(),
                                   exc_info_handled());
        }
    }
    nb::object file_size = size_of(file_path);
    // read_excel takes the first row as column names by default, so a sheet of 11 filled rows
    // counts as 10.
    nb::object rows = df.is_none() ? nb::none() : nb::object(df.attr("shape")[0]);
    // The encoding and its zero confidence are fixed values here; no detection runs for a
    // workbook.
    return read_stats(file_size, rows, nb::str("utf-8"), nb::float_(0.0), nb::str(""), df);
}

}  // namespace nvx::local_dataset
