// local_dataset: local data files and the worksheet file. The body loads what
// the operations use, in the order a Python module of the same names would,
// then creates LocalDatasetReadStats, WsFile and LocalDataset with class
// statements. One source per concern: ws_file.cpp (the worksheet file and its
// read statistics), files.cpp (the file status walk, path, ZIP, folder and
// deletion operations), encoding.cpp, sampled_reads.cpp, loading.cpp,
// previews.cpp, read_stats.cpp, sharing reads.hpp (the class logger, failure
// logging with the error made the one being handled, OpenFile: a Python file
// object closed on every path, read_csv_c_then_python).
//
// get_file_status walks folders in C++ (opendir/fstatat with the GIL released,
// names as os.fsdecode gives them, code-point order, a linked folder already on
// the branch skipped). A worksheet save writes an exclusive 0600 "<path>.temp",
// flushes it and renames it over the target. What the operations describe in
// Python terms is done by Python: files through the module's open, arithmetic on
// Python numbers, pandas as the module's pd and the clock as its datetime, looked
// up at call time, so tests replace them to see what is read; chardet, json,
// zipfile, math, packaging and util are imported inside the operations.
#include "local_dataset.hpp"

namespace nvx::local_dataset {

namespace {

// LocalDatasetReadStats: a plain record, stored as given.
NVX_DEF(read_stats_init, "", (self), (file_size, "int"), (estimated_rows, "Optional[int]"),
        (estimated_sec_to_process_1_mb, "float"), (encoding, "str"), (encoding_confidence, "float"),
        (preview_text, "Optional[str]", nvx::none_value), (preview_df, "Optional[pd.DataFrame]", nvx::none_value)) {
    self.attr("file_size") = file_size;
    self.attr("estimated_rows") = estimated_rows;
    self.attr("estimated_sec_to_process_1_mb") = estimated_sec_to_process_1_mb;
    self.attr("encoding") = encoding;
    self.attr("encoding_confidence") = encoding_confidence;
    self.attr("preview_text") = preview_text;
    self.attr("preview_df") = preview_df;
    return nb::none();
}

// One line of the five statistics, each in its own text form, ending in one blank.
NVX_DEF(read_stats_str, "str", (self)) {
    return (Text() << "file_size: " << self.attr("file_size") << " estimated_rows: " << self.attr("estimated_rows")
                   << " estimated_sec_to_process_1_mb: " << self.attr("estimated_sec_to_process_1_mb") << " encoding: "
                   << self.attr("encoding") << " encoding_confidence: " << self.attr("encoding_confidence") << " ")
        .done();
}

void define_read_stats(nb::module_& m) {
    ClassStatement c(m, "LocalDatasetReadStats", {},
                     "What is known of a local file or folder before it is loaded: file_size (bytes),\n"
                     "estimated_rows, estimated_sec_to_process_1_mb, encoding, encoding_confidence, and the\n"
                     "optional preview_text and preview_df.");
    c.def("__init__", "read_stats_init"_def).def("__str__", "read_stats_str"_def);
    c.bind();
}

void define_ws_file(nb::module_& m) {
    ClassStatement c(m, "WsFile", {},
                     "A worksheet file read back: the worksheet document, its stored version and its original and\n"
                     "present data (a ZIP archive on disk).");
    c.def("__init__", "ws_file_init"_def)
        .def("save_ws_file", Kind::static_method,
             "Write a worksheet file at `path`: the worksheet document `ws_data_json` and, when given, the\n"
             "original and present data; built whole in memory, then put in the target's place.")
        .def("read_ws_file", Kind::static_method,
             "Read the worksheet file at `path` into a WsFile (with `preview_only`, the original data left\n"
             "unread); a document that cannot be decoded fails with a message to upgrade or re-install.");
    c.bind();
}

void define_local_dataset(nb::module_& m) {
    constexpr Kind instance = Kind::function, static_ = Kind::static_method;
    nb::object no = nb::bool_(false);
    ClassStatement c(m, "LocalDataset", {},
                     "Reads data from the local disk into data frames and keeps files there: read statistics, CSV\n"
                     "and other files, archives, file listings and deletions. Built with no arguments; the static\n"
                     "operations need no instance.");
    c.attr("logger", global("get_logger")(global("Log").attr("CORE")));
    c.def("_get_ws_file_read_stats", instance)
        .def("_get_xlsx_file_read_stats", instance)
        .def("is_binary_string", instance,
             "Tell whether `input_bytes` holds a byte no text holds (binary); True, with a warning, on an error.")
        .def("is_zip_file", static_,
             "Tell whether the file at `file_path` is a ZIP archive (False for a missing or unreadable file).")
        .def("can_app_open", static_,
             "Tell whether the app opens a file of this name: one ending in \".csv\", the worksheet file type,\n"
             "\".parquet\", \".part\" or \".xlsx\"; False for None or the empty text.")
        .def("_make_text_pretty", instance)
        .def("_get_any_file_read_stats", instance)
        .def("get_file_read_stats", instance,
             "Give the LocalDatasetReadStats of a local file or folder (size, estimated rows, reading speed,\n"
             "encoding, preview); a folder's from its first file, scaled to all its files, or None when it\n"
             "holds none or the first has no row estimate.")
        .def("_get_directory_read_stats", instance)
        .def("_get_file_read_stats", instance)
        .def("_detect_encoding", instance)
        .def("_load_bottom", instance)
        .def("_load_random", instance)
        .def("load_csv", instance,
             "Load a CSV file, or the CSV files of a folder, as `sampling_settings` samples them (all rows, or\n"
             "the top, bottom or random sample size); `encoding` is detected when None.\n"
             "AssertionError when the sampling method is not set.")
        .def("_detect_encoding_from_path", instance)
        .def("_load_csv", instance)
        .def("load_non_csv", static_,
             "Load an \".xlsx\", \".json\" or \".pickle\" file into a data frame; NotImplementedError for\n"
             "any other ending.")
        .def("is_cloud_file", static_, "Tell whether the path names cloud storage (it begins with \"s3\").")
        .def("get_file_status", static_,
             "List a FileStatus (path, size, modification time) for the file, or each file under the folder\n"
             "(below it too when `recursive`), skipping ignored file types and, when asked, hidden files and\n"
             "files without an extension; a missing path gives one entry of size -1.")
        .def("get_full_path", static_,
             "Give the existing path of `file_name_or_path`, inside `parent_dir` or as given;\n"
             "FileNotFoundError when neither exists.")
        .def("extract_zip", static_,
             "Read every member of a ZIP archive (a path or an open binary stream) but `ignored_files` into a\n"
             "dictionary from member name to content; nothing is written to disk.")
        .def("create_folder", static_, "Create the folder and its missing parents when nothing exists at `full_path`.")
        .def("_is_hidden", static_)
        .def("_has_file_extension", static_)
        .def("delete_keys", instance,
             "Delete each file or folder of `keys`: a folder only when empty, or with everything below it when\n"
             "`delete_sub_keys`.")
        .def("_delete_directory", instance)
        .def("_delete_file", instance)
        .def("_is_directory", static_);
    c.bind();
}

}  // namespace

}  // namespace nvx::local_dataset

NVX_MODULE(local_dataset, m) {
    using namespace nvx::local_dataset;
    // As a Python module has them: the operations' names fall back to these.
    m.attr("__builtins__") = nanobind::borrow(PyEval_GetBuiltins());
    m.attr("os") = nvx::import_module("os");
    m.attr("base64") = nvx::import_module("base64");
    m.attr("shutil") = nvx::import_module("shutil");
    m.attr("sys") = nvx::import_module("sys");
    nvx::from_import(m, "io", {"StringIO"});
    nvx::from_import(m, "datetime", {"datetime"});
    nvx::from_import(m, "typing", {"List", "Optional", "Tuple"});
    nvx::from_import(m, "stat", {"S_ISDIR"});
    nvx::from_import(m, "io", {"BytesIO"});
    m.attr("pd") = nvx::import_module("pandas");
    nvx::from_import(m, "norvanecore.api_def", {"FileStatus"});
    nvx::from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});
    nvx::from_import(m, "norvanecore.core_spec", {"CoreSpec"});
    nvx::from_import(m, "norvanecore.sampling", {"SamplingSettings"});
    define_read_stats(m);
    define_ws_file(m);
    define_local_dataset(m);
}
