// Bottom and random samples of delimited files, read without parsing the file whole.
#include "local_dataset.hpp"

namespace nvx::local_dataset {

nb::object _load_bottom(const Args&) { raise(PyExc_NotImplementedError, "_load_bottom"); }

nb::object _load_random(const Args&) { raise(PyExc_NotImplementedError, "_load_random"); }

}  // namespace nvx::local_dataset
