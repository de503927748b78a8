// File upload and download: each transfer runs on a dedicated process of the
// target worker, taken through create_process and killed afterwards (on a
// thread of its own, not awaited) whether the transfer succeeded or not. A
// gateway the caller gives only names the worker; its process carries nothing.
#include "api_hub.hpp"

namespace nvx::api_hub {

namespace {

enum class Direction { upload, download };

nb::object transfer(const Args& a, Direction direction) {
    nb::handle self = a[0];
    nb::object node = nb::borrow(a[6]);
    nb::handle webs_gateway = a[7];
    if (!webs_gateway.is_none())
        node = webs_gateway.attr("node");
    else
        check(!node.is_none(), "If no webs_gateway is provided Worker must be provided");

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
            client.attr("api_upload_files")(a[1], a[2], a[3], a[4], a[5]);
            client.attr("api_stop_multipart_app_to_node")();
        } else {
            client.attr("api_download_files")(a[1], a[2], a[3], a[4], a[5]);
        }
    } catch (...) {
        release();
        throw;
    }
    release();
    return nb::none();
}

}  // namespace

nb::object upload_files(const Args& a) { return transfer(a, Direction::upload); }

nb::object download_files(const Args& a) { return transfer(a, Direction::download); }

}  // namespace nvx::api_hub
