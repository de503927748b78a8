// local_dataset: local data files and the worksheet file. The body loads what
// the operations use, in the order a Python module of the same names would,
// then creates LocalDatasetReadStats, WsFile and LocalDataset.
#include "local_dataset.hpp"

namespace nvx::local_dataset {

nb::handle Module;

namespace {

// LocalDatasetReadStats: a plain record, stored as given.
nb::object read_stats_init(const Args& a) {
    static const char* const fields[] = {"file_size", "estimated_rows", "estimated_sec_to_process_1_mb",
                                         "encoding", "encoding_confidence", "preview_text", "preview_df"};
    for (size_t i = 0; i < 7; ++i) a[0].attr(fields[i]) = a[i + 1];
    return nb::none();
}

// One line of the five statistics, each in its own text form, ending in one blank.
nb::object read_stats_str(const Args& a) {
    nb::handle self = a[0];
    return (Text() << "file_size: " << self.attr("file_size") << " estimated_rows: " << self.attr("estimated_rows")
                   << " estimated_sec_to_process_1_mb: " << self.attr("estimated_sec_to_process_1_mb")
                   << " encoding: " << self.attr("encoding")
                   << " encoding_confidence: " << self.attr("encoding_confidence") << " ")
        .done();
}

void define_read_stats(nb::module_& m) {
    ClassStatement c(m, "LocalDatasetReadStats");
    c.def("__init__",
          {req("self"), req("file_size"), req("estimated_rows"), req("estimated_sec_to_process_1_mb"), req("encoding"),
           req("encoding_confidence"), opt_none("preview_text"), opt_none("preview_df")},
          {{"file_size", "int"},
           {"estimated_rows", "Optional[int]"},
           {"estimated_sec_to_process_1_mb", "float"},
           {"encoding", "str"},
           {"encoding_confidence", "float"},
           {"preview_text", "Optional[str]"},
           {"preview_df", "Optional[pd.DataFrame]"}},
          &read_stats_init)
        .def("__str__", {req("self")}, {{"return", "str"}}, &read_stats_str);
    c.bind();
}

void define_ws_file(nb::module_& m) {
    ClassStatement c(m, "WsFile");
    c.def("__init__", {req("self")}, {}, &ws_file_init)
        .def("save_ws_file",
             {req("path"), req("ws_data_json"), opt_none("original_df_str_io"), opt_none("present_df_str_io")},
             {{"path", "str"},
              {"ws_data_json", "str"},
              {"original_df_str_io", "Optional[StringIO]"},
              {"present_df_str_io", "Optional[StringIO]"}},
             &save_ws_file, Kind::static_method)
        .def("read_ws_file", {req("path"), opt("preview_only", nb::bool_(false))},
             {{"path", "str"}, {"return", "'WsFile'"}}, &read_ws_file, Kind::static_method);
    c.bind();
}

void define_local_dataset(nb::module_& m) {
    constexpr Kind instance = Kind::function, static_ = Kind::static_method;
    nb::object no = nb::bool_(false);
    ClassStatement c(m, "LocalDataset");
    c.attr("logger", global("get_logger")(global("Log").attr("CORE")));
    c.def("_get_ws_file_read_stats", {req("self"), req("file_path")},
          {{"file_path", "str"}, {"return", "LocalDatasetReadStats"}}, &_get_ws_file_read_stats, instance)
        .def("_get_xlsx_file_read_stats", {req("self"), req("file_path")},
             {{"file_path", "str"}, {"return", "LocalDatasetReadStats"}}, &_get_xlsx_file_read_stats, instance)
        .def("is_binary_string", {req("self"), req("input_bytes")}, {{"input_bytes", "bytes"}, {"return", "bool"}},
             &is_binary_string, instance)
        .def("is_zip_file", {req("file_path")}, {{"file_path", "str"}, {"return", "bool"}}, &is_zip_file, static_)
        .def("can_app_open", {req("path")}, {{"path", "Optional[str]"}, {"return", "bool"}}, &can_app_open, static_)
        .def("_make_text_pretty", {req("self"), req("file_path"), req("preview_text")},
             {{"file_path", "str"}, {"preview_text", "str"}, {"return", "str"}}, &_make_text_pretty, instance)
        .def("_get_any_file_read_stats", {req("self"), req("file_path")},
             {{"file_path", "str"}, {"return", "LocalDatasetReadStats"}}, &_get_any_file_read_stats, instance)
        .def("get_file_read_stats", {req("self"), req("file_path")},
             {{"file_path", "str"}, {"return", "Optional[LocalDatasetReadStats]"}}, &get_file_read_stats, instance)
        .def("_get_directory_read_stats", {req("self"), req("path")},
             {{"path", "str"}, {"return", "Optional[LocalDatasetReadStats]"}}, &_get_directory_read_stats, instance)
        .def("_get_file_read_stats", {req("self"), req("file_path")},
             {{"file_path", "str"}, {"return", "LocalDatasetReadStats"}}, &_get_file_read_stats, instance)
        .def("_detect_encoding", {req("self"), req("bytes_top"), opt_none("bytes_bottom")},
             {{"bytes_top", "bytes"}, {"bytes_bottom", "Optional[bytes]"}, {"return", "Tuple[str, float]"}},
             &_detect_encoding, instance)
        .def("_load_bottom", {req("self"), req("file_name"), req("encoding"), req("samples"), opt("estimated_row_count", 0)},
             {{"file_name", "str"}, {"encoding", "str"}, {"samples", "int"}, {"estimated_row_count", "Optional[int]"},
              {"return", "pd.DataFrame"}},
             &_load_bottom, instance)
        .def("_load_random", {req("self"), req("file_name"), req("encoding"), req("samples"), opt("estimated_row_count", 0)},
             {{"file_name", "str"}, {"encoding", "str"}, {"samples", "int"}, {"estimated_row_count", "Optional[int]"},
              {"return", "pd.DataFrame"}},
             &_load_random, instance)
        .def("load_csv",
             {req("self"), req("file_path"), req("sampling_settings"), opt_none("encoding"), opt_none("estimated_row_count")},
             {{"file_path", "str"}, {"sampling_settings", "SamplingSettings"}, {"encoding", "Optional[str]"},
              {"estimated_row_count", "Optional[int]"}, {"return", "pd.DataFrame"}},
             &load_csv, instance)
        .def("_detect_encoding_from_path", {req("self"), req("file_path")}, {{"file_path", "str"}, {"return", "str"}},
             &_detect_encoding_from_path, instance)
        .def("_load_csv",
             {req("self"), req("file_path"), req("sampling_settings"), req("encoding"), req("estimated_row_count")},
             {{"file_path", "str"}, {"sampling_settings", "SamplingSettings"}, {"encoding", "str"},
              {"estimated_row_count", "Optional[int]"}, {"return", "pd.DataFrame"}},
             &_load_csv, instance)
        .def("load_non_csv", {req("file_name")}, {{"file_name", "str"}, {"return", "pd.DataFrame"}}, &load_non_csv,
             static_)
        .def("is_cloud_file", {req("path")}, {{"path", "str"}, {"return", "bool"}}, &is_cloud_file, static_)
        .def("get_file_status",
             {req("file_path"), req("recursive"), opt("is_top_level", nb::bool_(true)), opt("exclude_hidden", no),
              opt("exclude_with_no_extension", no)},
             {{"file_path", "str"}, {"recursive", "bool"}, {"exclude_hidden", "bool"},
              {"exclude_with_no_extension", "bool"}, {"return", "List[FileStatus]"}},
             &get_file_status, static_)
        .def("get_full_path", {req("file_name_or_path"), req("parent_dir")},
             {{"file_name_or_path", "str"}, {"parent_dir", "str"}, {"return", "str"}}, &get_full_path, static_)
        .def("extract_zip", {req("input_zip"), opt_none("ignored_files")},
             {{"ignored_files", "Optional[list]"}, {"return", "dict"}}, &extract_zip, static_)
        .def("create_folder", {req("full_path")}, {{"full_path", "str"}}, &create_folder, static_)
        .def("_is_hidden", {req("path")}, {{"path", "str"}, {"return", "bool"}}, &_is_hidden, static_)
        .def("_has_file_extension", {req("path")}, {{"path", "str"}, {"return", "bool"}}, &_has_file_extension, static_)
        .def("delete_keys", {req("self"), req("keys"), opt("delete_sub_keys", no)},
             {{"keys", "List[str]"}, {"delete_sub_keys", "bool"}}, &delete_keys, instance)
        .def("_delete_directory", {req("self"), req("key"), opt("delete_sub_keys", no)},
             {{"key", "str"}, {"delete_sub_keys", "bool"}}, &_delete_directory, instance)
        .def("_delete_file", {req("self"), req("key")}, {{"key", "str"}}, &_delete_file, instance)
        .def("_is_directory", {req("key")}, {{"key", "str"}, {"return", "bool"}}, &_is_directory, static_);
    c.bind();
}

}  // namespace

}  // namespace nvx::local_dataset

NVX_MODULE(local_dataset, m) {
    using namespace nvx::local_dataset;
    Module = m;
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
