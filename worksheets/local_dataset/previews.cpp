// File-kind detection and previews of files other than delimited text.
#include "local_dataset.hpp"

namespace nvx::local_dataset {

// Arguments are left unnamed and unread, so the outcome is the same NotImplementedError for any
// input, None included.
nb::object _get_xlsx_file_read_stats(const Args&) { raise(PyExc_NotImplementedError, "_get_xlsx_file_read_stats"); }

nb::object is_binary_string(const Args&) { raise(PyExc_NotImplementedError, "is_binary_string"); }

// Raising keeps a caller from taking a default answer as the detected kind of file.
nb::object is_zip_file(const Args&) { raise(PyExc_NotImplementedError, "is_zip_file"); }

nb::object can_app_open(const Args&) { raise(PyExc_NotImplementedError, "can_app_open"); }

nb::object _make_text_pretty(const Args&) { raise(PyExc_NotImplementedError, "_make_text_pretty"); }

nb::object _get_any_file_read_stats(const Args&) { raise(PyExc_NotImplementedError, "_get_any_file_read_stats"); }

}  // namespace nvx::local_dataset
