// The file status loaders: the local disk through LocalDataset, a worker's
// file system through one GetFileStatusRequest for all paths, and object
// storage through the worker, one GetObjectStorageMetaRequest per prefix up to
// the first failure, its folder trees flattened depth first.
#include "file_transfer_route.hpp"

namespace nvx::file_transfer_route {

namespace {

// The worker requests keep the connection open for the route's later ones.
nb::object exchange(nb::handle loader, nb::handle request) {
    return loader.attr("webs_gateway")
        .attr("api_get_response")(request, "reconnect"_a = true, "auto_shutdown"_a = false);
}

// A reply field, or None where the reply record has none (an EmptyResponse).
nb::object field_or_none(nb::handle record, const char* name) { return getattr_or(record, name, nb::none()); }

}  // namespace

NVX_DEF(loader_init, "", (self)) {
    self.attr("logger") = global("get_logger")(global("Log").attr("CORE"));
    return nb::none();
}

NVX_DEF(local_loader_load, "Tuple[OPResult, List[FileStatus]]", (self), (path_list, "List[str]")) {
    nb::list result;
    nb::object dataset = global("LocalDataset");
    for (nb::handle path : path_list) {
        check_signals();
        nb::object records = dataset.attr("get_file_status")(path, "recursive"_a = true);
        result.attr("extend")(records);
    }
    return nb::make_tuple(success(), result);
}

NVX_DEF(worker_loader_init, "", (self), (webs_gateway, "WebSocketClient")) {
    worker_loader_cell.super(self).attr("__init__")();
    self.attr("webs_gateway") = webs_gateway;
    return nb::none();
}

NVX_DEF(worker_loader_load, "Tuple[OPResult, List[FileStatus]]", (self), (path_list, "List[str]")) {
    nb::object request = global("GetFileStatusRequest")("node_path_list"_a = path_list, "recursive"_a = true);
    nb::object response = exchange(self, request);
    nb::object op_result = response.attr("op_result");
    check(!op_result.is_none());
    if (truthy(op_result.attr("success"))) {
        nb::object records = field_or_none(response, "file_status_list");
        if (!records.is_none()) return nb::make_tuple(op_result, records);
    }
    return nb::make_tuple(op_result, nb::list());
}

NVX_DEF(cloud_loader_init, "", (self), (webs_gateway, "WebSocketClient"), (conn_conf, "ConnConf")) {
    cloud_loader_cell.super(self).attr("__init__")();
    self.attr("webs_gateway") = webs_gateway;
    self.attr("conn_conf") = conn_conf;
    return nb::none();
}

NVX_DEF(cloud_loader_load, "Tuple[OPResult, List[FileStatus]]", (self), (path_list, "List[str]")) {
    nb::list result;
    for (nb::handle prefix : path_list) {
        nb::object request =
            global("GetObjectStorageMetaRequest")("conn_conf"_a = self.attr("conn_conf"), "prefix"_a = prefix);
        nb::object response = exchange(self, request);
        nb::object op_result = response.attr("op_result");
        check(!op_result.is_none());
        // The first failure ends the listing; what the earlier prefixes gave stays.
        if (!truthy(op_result.attr("success"))) return nb::make_tuple(op_result, result);
        nb::object meta_list = field_or_none(response, "meta_list");
        check(!meta_list.is_none());
        result.attr("extend")(self.attr("_convert_recursive")(meta_list));
    }
    return nb::make_tuple(success(), result);
}

NVX_DEF(cloud_loader_convert_recursive, "List[FileStatus]", (self), (meta_list, "List[ObjectStorageMeta]")) {
    RecursionGuard guard(" while flattening an object-storage listing");

    nb::list result;
    for (nb::handle meta : meta_list) {
        check_signals();
        if (truthy(field_or_none(meta, "is_folder"))) {
            nb::object children = field_or_none(meta, "children");
            if (truthy(children)) result.attr("extend")(self.attr("_convert_recursive")(children));
        } else {
            result.append(self.attr("_convert_to_file_status")(meta));
        }
    }
    return result;
}

NVX_DEF(cloud_loader_convert_to_file_status, "FileStatus", (meta, "ObjectStorageMeta")) {
    nb::object key = field_or_none(meta, "key");
    nb::object size = field_or_none(meta, "size");
    nb::object last_modified = field_or_none(meta, "last_modified");
    return global("FileStatus")("file_path"_a = key.is_none() ? nb::object(nb::str("?")) : key,
                                "file_size"_a = size.is_none() ? nb::object(nb::int_(0)) : size,
                                "file_epoch"_a = last_modified.is_none() ? nb::object(nb::float_(0.0))
                                                                         : last_modified.attr("timestamp")());
}

}  // namespace nvx::file_transfer_route
