// File upload and download: each transfer runs on a dedicated process of the
// target worker, taken through create_process and killed afterwards (on a
// thread of its own, not awaited) whether the transfer succeeded or not. A
// gateway the caller gives only names the worker; its process carries nothing.
#include "api_hub.hpp"

namespace nvx::api_hub {

namespace {

enum class Direction { upload, download };

// The paths, the path to cut and the two flags go to the client's operation as they came.
nb::object transfer(Direction direction, nb::handle self, nb::handle paths, nb::handle target, nb::handle path_to_cut,
                    nb::handle recursive, nb::handle skip_unmodified_files, nb::handle given_node,
                    nb::handle webs_gateway) {
    nb::object node = nb::borrow(given_node);
    if (!webs_gateway.is_none()) node = webs_gateway.attr("node");
    else check(!node.is_none(), "If no webs_gateway is provided Worker must be provided");

    auto [created, process_id, result] = unpack<3>(self.attr("create_process")(node));
    (void)process_id;
    nb::object client = created;
    if (!truthy(result.attr("success")))
        raise(PyExc_RuntimeError, direction == Direction::upload ? "Could not create process for upload operation"
                                                                 : "Could not create process for download operation");

    auto release = [&] {
        // Nothing to kill when no client came back (the assertion below then reaches the caller).
        if (client.is_none()) return;
        self.attr("kill_process")("node"_a = client.attr("node"), "process_id"_a = client.attr("process_id"));
    };
    try {
        check(!client.is_none());
        if (direction == Direction::upload) {
            client.attr("api_upload_files")(paths, target, path_to_cut, recursive, skip_unmodified_files);
            client.attr("api_stop_multipart_app_to_node")();
        } else {
            client.attr("api_download_files")(paths, target, path_to_cut, recursive, skip_unmodified_files);
        }
    } catch (...) {
        release();
        throw;
    }
    release();
    return nb::none();
}

}  // namespace

NVX_DEF(upload_files, "", (self), (client_path_list, "List[str]"), (node_path, "str"),
        (client_path_to_cut, "Optional[str]", nvx::none_value), (recursive, "bool", false),
        (skip_unmodified_files, "bool", true), (node, "Optional[CloudMachine]", nvx::none_value),
        (webs_gateway, "Optional[WebSocketClient]", nvx::none_value)) {
    return transfer(Direction::upload, self, client_path_list, node_path, client_path_to_cut, recursive,
                    skip_unmodified_files, node, webs_gateway);
}

NVX_DEF(download_files, "", (self), (node_path_list, "List[str]"), (client_dir_path, "str"),
        (node_path_to_cut, "Optional[str]", nvx::none_value), (recursive, "bool", false),
        (skip_unmodified_files, "bool", true), (node, "Optional[CloudMachine]", nvx::none_value),
        (webs_gateway, "Optional[WebSocketClient]", nvx::none_value)) {
    return transfer(Direction::download, self, node_path_list, client_dir_path, node_path_to_cut, recursive,
                    skip_unmodified_files, node, webs_gateway);
}

}  // namespace nvx::api_hub
