// Worker files to the local disk over one multi-part stream.
#include "file_transfer_route.hpp"

namespace nvx::file_transfer_route {

// These entry points for worker-to-local transfers hand their Python class and method name to
// not_built and do no listing, path or stream work themselves. They keep no state and need no call
// order. Each depends on not_built not returning, because no nb::object is produced after it.
nb::object node_to_local_init(const Args&) { not_built("NodeToLocalDatasetTransferRoute.__init__"); }

nb::object node_to_local_convert_source_paths_to_target_paths(const Args&) { not_built("NodeToLocalDatasetTransferRoute.convert_source_paths_to_target_paths"); }

nb::object node_to_local_load_source_file_status(const Args&) { not_built("NodeToLocalDatasetTransferRoute.load_source_file_status"); }

nb::object node_to_local_load_target_file_status(const Args&) { not_built("NodeToLocalDatasetTransferRoute.load_target_file_status"); }

nb::object node_to_local_transfer(const Args&) { not_built("NodeToLocalDatasetTransferRoute.transfer"); }

nb::object node_to_local_api_download_files_request_handler(const Args&) { not_built("NodeToLocalDatasetTransferRoute._api_download_files_request_handler"); }

}  // namespace nvx::file_transfer_route
