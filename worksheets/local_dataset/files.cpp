// File status lists and the local file operations.
#include "local_dataset.hpp"

namespace nvx::local_dataset {

// Raises before reading its arguments, as do the other functions here. The exception carries the
// function's own name, so a caller can tell which operation was reached.
nb::object is_cloud_file(const Args&) { raise(PyExc_NotImplementedError, "is_cloud_file"); }

nb::object get_file_status(const Args&) { raise(PyExc_NotImplementedError, "get_file_status"); }

nb::object get_full_path(const Args&) { raise(PyExc_NotImplementedError, "get_full_path"); }

nb::object extract_zip(const Args&) { raise(PyExc_NotImplementedError, "extract_zip"); }

nb::object create_folder(const Args&) { raise(PyExc_NotImplementedError, "create_folder"); }

// A predicate here raises instead of returning False, which a caller could take for a real answer.
nb::object _is_hidden(const Args&) { raise(PyExc_NotImplementedError, "_is_hidden"); }

nb::object _has_file_extension(const Args&) { raise(PyExc_NotImplementedError, "_has_file_extension"); }

// Nothing is deleted before the exception leaves.
nb::object delete_keys(const Args&) { raise(PyExc_NotImplementedError, "delete_keys"); }

nb::object _delete_directory(const Args&) { raise(PyExc_NotImplementedError, "_delete_directory"); }

nb::object _delete_file(const Args&) { raise(PyExc_NotImplementedError, "_delete_file"); }

nb::object _is_directory(const Args&) { raise(PyExc_NotImplementedError, "_is_directory"); }

}  // namespace nvx::local_dataset
