// S3 objects copied between buckets by the S3 client's managed copy.
#include "file_transfer_route.hpp"

namespace nvx::file_transfer_route {

// Each entry point for the bucket-to-bucket route passes its class-qualified Python name to
// not_built and reads none of its arguments. The bodies declare an nb::object result but have no
// return statement, so they rely on not_built not coming back: running off the end of such a
// function is undefined behaviour.
nb::object cloud_to_cloud_init(const Args&) { not_built("CloudToCloudFileTransferRoute.__init__"); }

nb::object cloud_to_cloud_convert_source_paths_to_target_paths(const Args&) { not_built("CloudToCloudFileTransferRoute.convert_source_paths_to_target_paths"); }

nb::object cloud_to_cloud_load_source_file_status(const Args&) { not_built("CloudToCloudFileTransferRoute.load_source_file_status"); }

nb::object cloud_to_cloud_load_target_file_status(const Args&) { not_built("CloudToCloudFileTransferRoute.load_target_file_status"); }

nb::object cloud_to_cloud_generate_path_for_target(const Args&) { not_built("CloudToCloudFileTransferRoute._generate_path_for_target"); }

nb::object cloud_to_cloud_on_cloud_transfer(const Args&) { not_built("CloudToCloudFileTransferRoute._on_cloud_transfer"); }

nb::object cloud_to_cloud_transfer(const Args&) { not_built("CloudToCloudFileTransferRoute.transfer"); }

}  // namespace nvx::file_transfer_route
