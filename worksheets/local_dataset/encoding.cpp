// Encoding detection of blocks of bytes.
#include "local_dataset.hpp"

namespace nvx::local_dataset {

nb::object _detect_encoding(const Args&) { raise(PyExc_NotImplementedError, "_detect_encoding"); }

}  // namespace nvx::local_dataset
