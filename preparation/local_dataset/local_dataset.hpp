// local_dataset's internal header: the module handle, and the bodies of the
// classes' operations, one source per concern. The module body (module.cpp)
// places them in the classes in the order callers see.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::local_dataset {

// WsFile (ws_file.cpp)
extern const Def ws_file_init;
extern const Def save_ws_file;
extern const Def read_ws_file;

// Read statistics of a worksheet file (ws_file.cpp)
extern const Def _get_ws_file_read_stats;

// File kinds and previews (previews.cpp)
extern const Def _get_xlsx_file_read_stats;
extern const Def is_binary_string;
extern const Def is_zip_file;
extern const Def can_app_open;
extern const Def _make_text_pretty;
extern const Def _get_any_file_read_stats;

// Read statistics of files and folders (read_stats.cpp)
extern const Def get_file_read_stats;
extern const Def _get_directory_read_stats;
extern const Def _get_file_read_stats;

// Encoding detection (encoding.cpp)
extern const Def _detect_encoding;

// Bottom and random samples of delimited files (sampled_reads.cpp)
extern const Def _load_bottom;
extern const Def _load_random;

// Loading local data files (loading.cpp)
extern const Def load_csv;
extern const Def _detect_encoding_from_path;
extern const Def _load_csv;
extern const Def load_non_csv;

// File status lists and local file operations (files.cpp)
extern const Def is_cloud_file;
extern const Def get_file_status;
extern const Def get_full_path;
extern const Def extract_zip;  // archives.cpp
extern const Def create_folder;
extern const Def _is_hidden;
extern const Def _has_file_extension;
extern const Def delete_keys;
extern const Def _delete_directory;
extern const Def _delete_file;
extern const Def _is_directory;

}  // namespace nvx::local_dataset

namespace nvx::local_dataset {

// A path as the operating system takes it: os.fsencode's bytes (surrogate
// escapes back to their bytes). Nothing when it holds a NUL byte, which no
// file name can.
std::optional<std::string> os_path(nb::handle path);
// OSError (or its errno subclass) for errno `err`, naming the path as given.
[[noreturn]] void raise_os_error(int err, nb::handle filename, nb::handle filename2 = nb::handle());

}  // namespace nvx::local_dataset
