// A copy of local files into another local folder.
#include "file_transfer_route.hpp"

namespace nvx::file_transfer_route {

// The local copy's entry points only report their own Python name through not_built, without
// looking at the arguments or the disk. No result follows the call, so a not_built that returned
// would let control run off a non-void function.
nb::object local_to_local_convert_source_paths_to_target_paths(const Args&) { not_built("LocalToLocalDatasetTransferRoute.convert_source_paths_to_target_paths"); }

nb::object local_to_local_load_source_file_status(const Args&) { not_built("LocalToLocalDatasetTransferRoute.load_source_file_status"); }

nb::object local_to_local_load_target_file_status(const Args&) { not_built("LocalToLocalDatasetTransferRoute.load_target_file_status"); }

nb::object local_to_local_generate_path_for_target(const Args&) { not_built("LocalToLocalDatasetTransferRoute._generate_path_for_target"); }

nb::object local_to_local_transfer(const Args&) { not_built("LocalToLocalDatasetTransferRoute.transfer"); }

}  // namespace nvx::file_transfer_route
