// local_dataset's internal header: the module handle, and the bodies of the
// classes' operations, one source per concern. The module body (module.cpp)
// places them in the classes in the order callers see.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::local_dataset {

// The module, kept by its body: operations read its names when they run.
extern nb::handle Module;
// A module name read when an operation runs, as a Python function reads its globals.

// Bodies take their parameters in the order of the operation's signature;
// a[0] is `self` for the instance operations.

// WsFile (ws_file.cpp)
nb::object ws_file_init(const Args& a);
nb::object save_ws_file(const Args& a);
nb::object read_ws_file(const Args& a);

// Read statistics of a worksheet file (ws_file.cpp)
nb::object _get_ws_file_read_stats(const Args& a);

// File kinds and previews (previews.cpp)
nb::object _get_xlsx_file_read_stats(const Args& a);
nb::object is_binary_string(const Args& a);
nb::object is_zip_file(const Args& a);
nb::object can_app_open(const Args& a);
nb::object _make_text_pretty(const Args& a);
nb::object _get_any_file_read_stats(const Args& a);

// Read statistics of files and folders (read_stats.cpp)
nb::object get_file_read_stats(const Args& a);
nb::object _get_directory_read_stats(const Args& a);
nb::object _get_file_read_stats(const Args& a);

// Encoding detection (encoding.cpp)
nb::object _detect_encoding(const Args& a);

// Bottom and random samples of delimited files (sampled_reads.cpp)
nb::object _load_bottom(const Args& a);
nb::object _load_random(const Args& a);

// Loading local data files (loading.cpp)
nb::object load_csv(const Args& a);
nb::object _detect_encoding_from_path(const Args& a);
nb::object _load_csv(const Args& a);
nb::object load_non_csv(const Args& a);

// File status lists and local file operations (files.cpp)
nb::object is_cloud_file(const Args& a);
nb::object get_file_status(const Args& a);
nb::object get_full_path(const Args& a);
nb::object extract_zip(const Args& a);
nb::object create_folder(const Args& a);
nb::object _is_hidden(const Args& a);
nb::object _has_file_extension(const Args& a);
nb::object delete_keys(const Args& a);
nb::object _delete_directory(const Args& a);
nb::object _delete_file(const Args& a);
nb::object _is_directory(const Args& a);

}  // namespace nvx::local_dataset

namespace nvx::local_dataset {

// A path as the operating system takes it: os.fsencode's bytes (surrogate
// escapes back to their bytes). Nothing when it holds a NUL byte, which no
// file name can.
std::optional<std::string> os_path(nb::handle path);
// OSError (or its errno subclass) for errno `err`, naming the path as given.
[[noreturn]] void raise_os_error(int err, nb::handle filename, nb::handle filename2 = nb::handle());

}  // namespace nvx::local_dataset
