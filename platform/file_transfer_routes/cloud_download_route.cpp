// S3 objects downloaded to the local disk by the S3 client's managed download.
#include "file_transfer_route.hpp"

namespace nvx::file_transfer_route {

// The download route's entry points share one shape: the argument pack is left unnamed and unread,
// and the Python-side name, leading underscore included where there is one, goes to not_built.
// Since no body returns a value, control must leave through that call and not past it.
nb::object cloud_to_local_init(const Args&) { not_built("CloudToLocalDatasetTransferRoute.__init__"); }

nb::object cloud_to_local_convert_source_paths_to_target_paths(const Args&) { not_built("CloudToLocalDatasetTransferRoute.convert_source_paths_to_target_paths"); }

nb::object cloud_to_local_load_source_file_status(const Args&) { not_built("CloudToLocalDatasetTransferRoute.load_source_file_status"); }

nb::object cloud_to_local_load_target_file_status(const Args&) { not_built("CloudToLocalDatasetTransferRoute.load_target_file_status"); }

nb::object cloud_to_local_transfer(const Args&) { not_built("CloudToLocalDatasetTransferRoute.transfer"); }

nb::object cloud_to_local_on_cloud_transfer(const Args&) { not_built("CloudToLocalDatasetTransferRoute._on_cloud_transfer"); }

}  // namespace nvx::file_transfer_route
