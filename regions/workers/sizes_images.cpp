// The read-only records of the worker sizes and images a region offers.
#include "worker_hub.hpp"

namespace nvx::worker_hub {

// Leaves by the Python exception NotImplementedError, so there is no return statement although the
// signature promises an nb::object. The Args parameter is unnamed because nothing reads it: the
// outcome is the same whatever the caller passes. The message is the Python-side name of the
// member, which tells a caller which one was reached.
nb::object size_init(const Args&) { raise(PyExc_NotImplementedError, "WorkerSize.__init__"); }
nb::object size_csv_header(const Args&) { raise(PyExc_NotImplementedError, "WorkerSize.get_csv_header"); }
// The C++ name and the name in the message differ: size_str reports "WorkerSize.__str__", so a
// search for the text of an error leads here, while a search for the C++ name does not appear in
// it.
nb::object size_str(const Args&) { raise(PyExc_NotImplementedError, "WorkerSize.__str__"); }
nb::object size_repr(const Args&) { raise(PyExc_NotImplementedError, "WorkerSize.__repr__"); }
nb::object size_name(const Args&) { raise(PyExc_NotImplementedError, "WorkerSize.name"); }
nb::object size_cpu_cores(const Args&) { raise(PyExc_NotImplementedError, "WorkerSize.cpu_cores"); }
nb::object size_memory_gb(const Args&) { raise(PyExc_NotImplementedError, "WorkerSize.memory_gb"); }
nb::object size_gpu_cores(const Args&) { raise(PyExc_NotImplementedError, "WorkerSize.gpu_cores"); }
nb::object size_default(const Args&) { raise(PyExc_NotImplementedError, "WorkerSize.default"); }
nb::object size_distributed(const Args&) { raise(PyExc_NotImplementedError, "WorkerSize.distributed"); }
// From here on the messages begin with "WorkerImage." instead of "WorkerSize.", which keeps the
// members both groups have, such as __init__ and name, apart in an error.
nb::object image_init(const Args&) { raise(PyExc_NotImplementedError, "WorkerImage.__init__"); }
nb::object image_csv_header(const Args&) { raise(PyExc_NotImplementedError, "WorkerImage.get_csv_header"); }
nb::object image_str(const Args&) { raise(PyExc_NotImplementedError, "WorkerImage.__str__"); }
nb::object image_repr(const Args&) { raise(PyExc_NotImplementedError, "WorkerImage.__repr__"); }
nb::object image_url(const Args&) { raise(PyExc_NotImplementedError, "WorkerImage.url"); }
nb::object image_name(const Args&) { raise(PyExc_NotImplementedError, "WorkerImage.name"); }
nb::object image_description(const Args&) { raise(PyExc_NotImplementedError, "WorkerImage.description"); }
nb::object image_order(const Args&) { raise(PyExc_NotImplementedError, "WorkerImage.order"); }
nb::object image_version(const Args&) { raise(PyExc_NotImplementedError, "WorkerImage.version"); }
nb::object image_min_client_v(const Args&) { raise(PyExc_NotImplementedError, "WorkerImage.min_client_v"); }
nb::object image_recommended_client_v(const Args&) { raise(PyExc_NotImplementedError, "WorkerImage.recommended_client_v"); }

}  // namespace nvx::worker_hub
