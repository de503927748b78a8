// The routes whose work the worker does on one request: a copy on the worker,
// and an upload from the worker to object storage.
#include "file_transfer_route.hpp"

namespace nvx::file_transfer_route {

nb::object worker_to_same_worker_init(const Args&) { not_built("WorkerToSameWorkerFileTransferRoute.__init__"); }

nb::object worker_to_same_worker_convert_source_paths_to_target_paths(const Args&) { not_built("WorkerToSameWorkerFileTransferRoute.convert_source_paths_to_target_paths"); }

nb::object worker_to_same_worker_load_source_file_status(const Args&) { not_built("WorkerToSameWorkerFileTransferRoute.load_source_file_status"); }

nb::object worker_to_same_worker_load_target_file_status(const Args&) { not_built("WorkerToSameWorkerFileTransferRoute.load_target_file_status"); }

nb::object worker_to_same_worker_transfer(const Args&) { not_built("WorkerToSameWorkerFileTransferRoute.transfer"); }

nb::object node_to_cloud_init(const Args&) { not_built("NodeToCloudFileTransferRoute.__init__"); }

nb::object node_to_cloud_convert_source_paths_to_target_paths(const Args&) { not_built("NodeToCloudFileTransferRoute.convert_source_paths_to_target_paths"); }

nb::object node_to_cloud_load_source_file_status(const Args&) { not_built("NodeToCloudFileTransferRoute.load_source_file_status"); }

nb::object node_to_cloud_load_target_file_status(const Args&) { not_built("NodeToCloudFileTransferRoute.load_target_file_status"); }

nb::object node_to_cloud_transfer(const Args&) { not_built("NodeToCloudFileTransferRoute.transfer"); }

}  // namespace nvx::file_transfer_route
