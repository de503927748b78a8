// Read statistics of local files and folders.
#include "local_dataset.hpp"

namespace nvx::local_dataset {

nb::object get_file_read_stats(const Args&) { raise(PyExc_NotImplementedError, "get_file_read_stats"); }

nb::object _get_directory_read_stats(const Args&) { raise(PyExc_NotImplementedError, "_get_directory_read_stats"); }

nb::object _get_file_read_stats(const Args&) { raise(PyExc_NotImplementedError, "_get_file_read_stats"); }

}  // namespace nvx::local_dataset
