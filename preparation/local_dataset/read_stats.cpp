// Read statistics of a local file or folder before a load: delimited files are
// estimated from one block at the top and one at the bottom, a folder from its
// first file scaled to the folder's size; other kinds go to their own readers.
#include "reads.hpp"

namespace nvx::local_dataset {
namespace {

using namespace reads;

// The name is looked up in the module on each call, so a replaced datetime is picked up here too.
nb::object now() { return global("datetime").attr("now")(); }
nb::object seconds_between(nb::handle start, nb::handle end) {
    return (nb::borrow(end) - start).attr("total_seconds")();
}

// The placeholders are filled by position with Python's str.format, so their numbers must match
// the argument order in raise_unreadable.
const char* const kUnreadable =
    "Could not read file with detected encoding '{0}' (detection confidence is {1}%).\n"
    "File can be corrupted, please consider exporting from the source system again, ideally with 'utf-8' "
    "encoding.\n\nFile path: {2}";

// raise OSError(message) from cause
[[noreturn]] void raise_unreadable(nb::handle encoding, nb::handle confidence, nb::handle file_path,
                                   nb::python_error& cause) {
    // Confidence is a fraction: 0.98765 is shown as 98.77.
    nb::object percent = builtin("round")(nb::borrow(confidence) * nb::int_(100), 2);
    nb::object message = nb::str(kUnreadable).attr("format")(encoding, percent, file_path);
    nb::object error = nb::handle(PyExc_OSError)(message);
    nb::object cause_value = nb::borrow(cause.value());
    // Setting the cause and setting the context each take over one reference, so each call gets
    // its own, while cause_value keeps and later releases a third.
    PyException_SetCause(error.ptr(), cause_value.inc_ref().ptr());
    PyException_SetContext(error.ptr(), cause_value.inc_ref().ptr());
    PyErr_SetObject(PyExc_OSError, error.ptr());
    // The C++ exception picks up the Python error that is currently set, so the error must be set
    // first.
    throw nb::python_error();
}

// Steps of the delimited estimate; `encoding`/`confidence` hold the detection once it is made.
nb::object estimate_delimited(nb::handle self, nb::handle file_path, nb::object& encoding, nb::object& confidence) {
    nb::object block_size = constant("KB_TO_READ_FOR_PREVIEW_AND_ESTIMATIONS") * nb::int_(1024);
    nb::object file_size = size_of(file_path);
    nb::object line_feed = nb::bytes("\n", 1);
    nb::object top_read_sec, bottom_read_sec, lines_top, lines_bottom;
    {
        OpenFile file(builtin("open")(file_path, "rb"));
        nb::object start = now();
        nb::object file_data_top = file.attr("read")(block_size);
        top_read_sec = seconds_between(start, now());
        lines_top = file_data_top.attr("count")(line_feed);

        file.attr("seek")(0, 2);
        nb::object here = file.attr("tell")();
        // A file shorter than one block is read again from offset 0, because seeking a full block
        // back would go before its start. Between one and two blocks, the two samples overlap.
        nb::object delta = builtin("min")(block_size, here);
        here = here - delta;
        file.attr("seek")(here);
        start = now();
        nb::object file_data_bottom = file.attr("read")(delta);
        bottom_read_sec = seconds_between(start, now());
        lines_bottom = file_data_bottom.attr("count")(line_feed);

        auto [detected, detected_confidence] =
            unpack<2>(self.attr("_detect_encoding")(file_data_top, file_data_bottom));
        // Stored through the caller's references before anything else can fail, so that a later
        // parsing error is reported with the detected encoding.
        encoding = detected;
        confidence = detected_confidence;
        Logger::of(self).debug((Text() << "Detected encoding: " << encoding << ", confidence: " << confidence).done());
        // Closing here lets a failing close raise; the destructor would swallow an ordinary error.
        file.close();
    }
    // Both reads returned at most file_size bytes, so the divisor must shrink with them. A file
    // smaller than the block then gets a ratio of 1.
    if (file_size < block_size) block_size = file_size;
    nb::object average_lines_per_block = (lines_top + lines_bottom) / nb::int_(2);
    // For a file of 1,000,000 bytes, a block of 200,000 and 1,000 and 1,200 line feeds, this gives
    // 5 * 1,100 = 5,500 rows, and 5,499 once the header is taken off below.
    nb::object estimated_rows = nb::int_((file_size / block_size) * average_lines_per_block);
    // Without a line feed the count is 0 and becomes 10, so the result is at least 1 and the
    // folder estimate can divide by it.
    if (estimated_rows.equal(nb::int_(0))) estimated_rows = nb::int_(10);
    else if (estimated_rows >= nb::int_(2)) estimated_rows = estimated_rows - nb::int_(1);

    nb::object mb = nb::int_(1024 * 1024);
    nb::object block_read_sec = builtin("min")(top_read_sec, bottom_read_sec);
    nb::object sec_to_read_1_mb = mb * block_read_sec / block_size;

    nb::object start = now();
    nb::dict kwargs;
    // As many rows as the top block has line feeds, so the parse covers about one block of text
    // and its time can be scaled by block_size like the raw read.
    kwargs["nrows"] = lines_top;
    kwargs["encoding"] = encoding;
    kwargs["on_bad_lines"] = "skip";
    // When the first engine fails, the measured time includes both attempts.
    nb::object preview_df = read_csv_c_then_python(file_path, kwargs);
    nb::object df_sec = seconds_between(start, now());
    nb::object sec_to_df_read_1_mb = mb * df_sec / block_size;
    nb::object faster = builtin("min")(sec_to_read_1_mb, sec_to_df_read_1_mb);
    nb::object slower = builtin("max")(sec_to_read_1_mb, sec_to_df_read_1_mb);
    // With 0.004 s for the raw read and 0.1 s for the parse, the estimate is 0.0024 + 0.04 =
    // 0.0424 s per MB.
    nb::object estimated_sec = nb::float_(0.6) * faster + nb::float_(0.4) * slower;

    return global("LocalDatasetReadStats")("file_size"_a = file_size, "estimated_rows"_a = estimated_rows,
                                           "estimated_sec_to_process_1_mb"_a = estimated_sec, "encoding"_a = encoding,
                                           "encoding_confidence"_a = confidence, "preview_text"_a = nb::none(),
                                           "preview_df"_a = preview_df);
}

}  // namespace

// A path that is not an existing regular file, a missing one included, takes the folder branch.
NVX_DEF(get_file_read_stats, "Optional[LocalDatasetReadStats]", (self), (file_path, "str")) {
    if (is_file(file_path)) return self.attr("_get_file_read_stats")(file_path);
    return self.attr("_get_directory_read_stats")(file_path);
}

NVX_DEF(_get_directory_read_stats, "Optional[LocalDatasetReadStats]", (self), (path, "str")) {
    nb::object file_status_list = self.attr("get_file_status")(path, "recursive"_a = true, "exclude_hidden"_a = true,
                                                               "exclude_with_no_extension"_a = true);
    // No matching files gives None rather than empty statistics.
    if (!truthy(file_status_list)) return nb::none();
    nb::object total_file_size = nb::int_(0);
    for (nb::handle status : file_status_list) total_file_size = total_file_size + status.attr("file_size");
    nb::object first_file_status = file_status_list[0];
    nb::object file_read_stats = self.attr("_get_file_read_stats")(first_file_status.attr("file_path"));
    nb::object rows = file_read_stats.attr("estimated_rows");
    if (rows.is_none()) return nb::none();
    nb::object size_per_row = nb::int_(file_read_stats.attr("file_size") / rows);
    // If the first file has 1,000 bytes and 30 rows, a row counts as 33 bytes, and a folder of
    // 10,000 bytes gets 303 rows.
    nb::object estimated_total_rows = nb::int_(total_file_size / size_per_row);
    // The first file's object is changed in place, after its own size has been used above. Its
    // encoding, preview and timing stay those of that one file.
    file_read_stats.attr("file_size") = total_file_size;
    file_read_stats.attr("estimated_rows") = estimated_total_rows;
    return file_read_stats;
}

NVX_DEF(_get_file_read_stats, "LocalDatasetReadStats", (self), (file_path, "str")) {
    // Raised outside the try below, so a missing file keeps its own error type instead of being
    // reported as unreadable.
    if (!exists(file_path)) raise_text(PyExc_FileNotFoundError, (Text() << "File not found " << file_path).done());
    nb::object extension = import_attr("norvanecore.util", "ObjectMetaTextUtil").attr("get_extension")(file_path);
    // A file without an extension is treated as text and so ends up with _get_any_file_read_stats.
    if (extension.is_none()) extension = nb::str(".txt");
    if (extension.equal(constant("APP_FILE_TYPE"))) return self.attr("_get_ws_file_read_stats")(file_path);
    if (extension.equal(nb::str(".xlsx"))) return self.attr("_get_xlsx_file_read_stats")(file_path);
    if (!extension.equal(nb::str(".csv")) && !extension.equal(nb::str(".part")))
        return self.attr("_get_any_file_read_stats")(file_path);

    // Until the detection is made, the failure message names utf-8 and 0.0.
    nb::object encoding = nb::str("utf-8"), confidence = nb::float_(0.0);
    try {
        return estimate_delimited(self, file_path, encoding, confidence);
    } catch (nb::python_error& e) {
        // An interrupt or similar passes through unchanged; only ordinary failures are logged and
        // turned into OSError.
        rethrow_unless_ordinary(e);
        {
            // Makes the failure the one being handled, for the log entry's traceback. This ends
            // with the block, so raise_unreadable sets the context itself.
            Handling handling(e);
            Logger::of(self).error((Text() << "Could not get file stats " << file_path).done(), exc_info_handled());
        }
        raise_unreadable(encoding, confidence, file_path, e);
    }
}

}  // namespace nvx::local_dataset
