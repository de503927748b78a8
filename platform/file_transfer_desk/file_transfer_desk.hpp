// file_transfer_desk's internal header: the module handle and the bodies of the
// request's and the manager's members, one per operation and named after it
// (module.cpp places them).
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::file_transfer_desk {

// An instance test that honours derived classes; the kind is read from the
// module at call time.
inline bool is_kind(nb::handle record, const char* kind) { return is_instance(record, global(kind)); }

// transfer_request.cpp: FileTransferDef
extern const Def def_init;
extern const Def def_source_text;  // property
extern const Def def_target_text;  // property

// transfer_manager.cpp: FileTransferManager
extern const Def manager_init;
extern const Def manager_get_handler;  // _get_handler
extern const Def manager_get_ready;
extern const Def manager_transfer;
extern const Def manager_create_webs_gateway;  // _create_webs_gateway

// transfer_manager.cpp: FileTransferManagerFactory, both static
extern const Def create_download_manager;
extern const Def create_upload_manager;

}  // namespace nvx::file_transfer_desk
