// File transfers between the local disk and a worker, on a dedicated process
// that is always killed afterwards.
#include "api_hub.hpp"

namespace nvx::api_hub {

nb::object upload_files(const Args&) { raise(PyExc_NotImplementedError, "upload_files"); }
nb::object download_files(const Args&) { raise(PyExc_NotImplementedError, "download_files"); }

}  // namespace nvx::api_hub
