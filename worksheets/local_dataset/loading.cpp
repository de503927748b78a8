// Loading local data files into data frames under the sampling settings.
#include "local_dataset.hpp"

namespace nvx::local_dataset {

nb::object load_csv(const Args&) { raise(PyExc_NotImplementedError, "load_csv"); }

nb::object _detect_encoding_from_path(const Args&) { raise(PyExc_NotImplementedError, "_detect_encoding_from_path"); }

nb::object _load_csv(const Args&) { raise(PyExc_NotImplementedError, "_load_csv"); }

nb::object load_non_csv(const Args&) { raise(PyExc_NotImplementedError, "load_non_csv"); }

}  // namespace nvx::local_dataset
