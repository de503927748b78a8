// The worker's file transfers: uploads to and downloads from the worker through a file transfer manager.
#include "worker_hub.hpp"

namespace nvx::worker_hub {

nb::object upload_files(const Args&) { raise(PyExc_NotImplementedError, "Worker.upload_files"); }
nb::object download_files(const Args&) { raise(PyExc_NotImplementedError, "Worker.download_files"); }
nb::object get_all_files(const Args&) { raise(PyExc_NotImplementedError, "Worker._get_all_files"); }

}  // namespace nvx::worker_hub
