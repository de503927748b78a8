// The chunked upload and its two routes: local files to a worker, and through
// a worker to object storage.
#include "file_transfer_route.hpp"

namespace nvx::file_transfer_route {

// Entry points for three Python classes, told apart by the name each one passes to not_built,
// which is all a body does. The path conversion, source listing, transfer and chunk sending are
// named under UploadFileTransferRoute alone, while target listing, request creation and the footer
// key appear once for the worker route and once for the cloud route. Only the cloud route has an
// __init__ entry beside the shared one. No arguments are read and no value is returned, so
// not_built has to leave by other means than a return.
nb::object upload_init(const Args&) { not_built("UploadFileTransferRoute.__init__"); }

nb::object upload_convert_source_paths_to_target_paths(const Args&) { not_built("UploadFileTransferRoute.convert_source_paths_to_target_paths"); }

nb::object upload_generate_path_for_target(const Args&) { not_built("UploadFileTransferRoute._generate_path_for_target"); }

nb::object upload_load_source_file_status(const Args&) { not_built("UploadFileTransferRoute.load_source_file_status"); }

nb::object upload_transfer(const Args&) { not_built("UploadFileTransferRoute.transfer"); }

nb::object upload_send_file_in_chunks(const Args&) { not_built("UploadFileTransferRoute._send_file_in_chunks"); }

nb::object local_to_worker_load_target_file_status(const Args&) { not_built("LocalToWorkerFileTransferRoute.load_target_file_status"); }

nb::object local_to_worker_create_api_request(const Args&) { not_built("LocalToWorkerFileTransferRoute.create_api_request"); }

nb::object local_to_worker_get_footer_key_for_target_path(const Args&) { not_built("LocalToWorkerFileTransferRoute._get_footer_key_for_target_path"); }

nb::object local_to_cloud_init(const Args&) { not_built("LocalToCloudFileTransferRoute.__init__"); }

nb::object local_to_cloud_load_target_file_status(const Args&) { not_built("LocalToCloudFileTransferRoute.load_target_file_status"); }

nb::object local_to_cloud_create_api_request(const Args&) { not_built("LocalToCloudFileTransferRoute.create_api_request"); }

nb::object local_to_cloud_get_footer_key_for_target_path(const Args&) { not_built("LocalToCloudFileTransferRoute._get_footer_key_for_target_path"); }

}  // namespace nvx::file_transfer_route
