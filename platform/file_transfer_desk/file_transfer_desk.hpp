// file_transfer_desk's internal header: the module handle and the bodies of the
// request's and the manager's members, one per operation and named after it
// (module.cpp places them). For an instance operation a[0] is self; the other
// arguments follow in the declared order, defaults filled in.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::file_transfer_desk {

// The module, kept by its body: operations read its names when they run, so a
// name replaced in the module (a route class, `api_hub_glbl`) takes effect.
extern nb::handle Module;

// An instance test that honours derived classes; the kind is read from the
// module at call time.
inline bool is_kind(nb::handle record, const char* kind) { return is_instance(record, global(kind)); }

// transfer_request.cpp: FileTransferDef
nb::object def_init(const Args& a);          // (self, source_conn_conf, source_node, target_conn_conf, target_node,
                                             //  source_path_list, target_dir_path, source_path_to_cut,
                                             //  skip_unmodified_files)
nb::object def_source_text(const Args& a);   // property (self)
nb::object def_target_text(const Args& a);   // property (self)

// transfer_manager.cpp: FileTransferManager
nb::object manager_init(const Args& a);          // (self, file_transfer_def, on_file_package_transferred)
nb::object manager_get_handler(const Args& a);   // _get_handler(self)
nb::object manager_get_ready(const Args& a);     // (self)
nb::object manager_transfer(const Args& a);      // (self)
nb::object manager_create_webs_gateway(const Args& a);  // _create_webs_gateway(self, node)

// transfer_manager.cpp: FileTransferManagerFactory, both static (file_path, target_dir_path, node)
nb::object create_download_manager(const Args& a);
nb::object create_upload_manager(const Args& a);

}  // namespace nvx::file_transfer_desk
