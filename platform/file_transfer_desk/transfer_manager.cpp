// FileTransferManager: the route choice, the client of a worker process, the
// status loads and the run; FileTransferManagerFactory's two managers.
#include "file_transfer_desk.hpp"

namespace nvx::file_transfer_desk {

namespace {

nb::object status(const char* member) { return global("FileTransferStatus").attr(member); }

// The route's constructor: the row's leading arguments, then the five that
// every route takes, read from the request as the route is made.
nb::object make_route(nb::handle self, const char* route, std::initializer_list<nb::handle> leading) {
    nb::object request = self.attr("file_transfer_def");
    nb::list args;
    for (nb::handle h : leading) args.append(h);
    args.append(request.attr("source_path_list"));
    args.append(request.attr("target_dir_path"));
    args.append(self.attr("on_file_package_transferred"));
    args.append(request.attr("source_path_to_cut"));
    args.append(request.attr("skip_unmodified_files"));
    return global(route)(*nb::tuple(args));
}

// The call goes through the Python attribute, so a subclass that overrides _create_webs_gateway
// decides which client every route gets.
nb::object gateway(nb::handle self, nb::handle node) { return self.attr("_create_webs_gateway")(node); }

}  // namespace

NVX_DEF(manager_init, "", (self), (file_transfer_def, "FileTransferDef"),
        (on_file_package_transferred, "Optional[Callable[[str, int], None]]", nvx::none_value)) {
    self.attr("logger") = global("get_logger")(global("Log").attr("CORE"));
    self.attr("file_transfer_def") = file_transfer_def;
    self.attr("on_file_package_transferred") = on_file_package_transferred;
    self.attr("status") = status("INITIAL");
    // The handler stays None until get_ready stores a route. Together with the INITIAL status this
    // is what makes transfer prepare itself on its first call.
    self.attr("handler") = nb::none();
    return nb::none();
}

// Picks the route by the kind the request derived from its two connection records. A branch that
// needs a worker checks that the node is present before it asks for a client, since the client
// comes from a process created on that node. Each call builds a new route, and a new client where
// one is needed.
NVX_DEF(manager_get_handler, "FileTransferRoute", (self)) {
    nb::object d = self.attr("file_transfer_def");
    // A request of two different workers has no kind: reading it fails here.
    nb::object kind = d.attr("file_transfer_type");
    nb::object types = global("FileTransferType");
    auto is = [&](const char* member) { return kind.equal(types.attr(member)); };
    auto present = [&](const char* field) { check_that([&] { return !d.attr(field).is_none(); }); };

    if (is("LOCAL_TO_NODE")) {
        present("target_node");
        nb::object client = gateway(self, d.attr("target_node"));
        return make_route(self, "LocalToWorkerFileTransferRoute", {client});
    }
    if (is("NODE_TO_LOCAL")) {
        present("source_node");
        nb::object client = gateway(self, d.attr("source_node"));
        return make_route(self, "NodeToLocalDatasetTransferRoute", {client});
    }
    // No worker takes part, so there is no node to check and no leading argument; the route gets
    // just the common five.
    if (is("LOCAL_TO_LOCAL")) return make_route(self, "LocalToLocalDatasetTransferRoute", {});
    // The source is local, so the worker process runs on the target node, although the files end
    // up in the cloud location described by target_conn_conf.
    if (is("LOCAL_TO_CLOUD")) {
        present("target_node");
        nb::object client = gateway(self, d.attr("target_node"));
        return make_route(self, "LocalToCloudFileTransferRoute", {client, d.attr("target_conn_conf")});
    }
    if (is("CLOUD_TO_CLOUD")) {
        present("source_node");
        nb::object client = gateway(self, d.attr("source_node"));
        check_that([&] { return is_kind(d.attr("source_conn_conf"), "S3ConnConf"); });
        check_that([&] { return is_kind(d.attr("target_conn_conf"), "S3ConnConf"); });
        return make_route(self, "CloudToCloudFileTransferRoute",
                          {client, d.attr("source_conn_conf"), d.attr("target_conn_conf")});
    }
    if (is("CLOUD_TO_LOCAL")) {
        present("source_node");
        nb::object client = gateway(self, d.attr("source_node"));
        check_that([&] { return is_kind(d.attr("source_conn_conf"), "S3ConnConf"); });
        check_that([&] { return is_kind(d.attr("target_conn_conf"), "LocalDatasetConnConf"); });
        return make_route(self, "CloudToLocalDatasetTransferRoute",
                          {client, d.attr("source_conn_conf"), d.attr("target_conn_conf")});
    }
    // The nodes must be equal, so one client serves both ends, and it is created from source_node.
    // Both records have to be worker records, but only the source one is handed on.
    if (is("NODE_TO_SAME_NODE")) {
        check_that([&] { return d.attr("source_node").equal(d.attr("target_node")); });
        check_that([&] { return is_kind(d.attr("source_conn_conf"), "WorkerFileConnConf"); });
        check_that([&] { return is_kind(d.attr("target_conn_conf"), "WorkerFileConnConf"); });
        present("source_node");
        nb::object client = gateway(self, d.attr("source_node"));
        return make_route(self, "WorkerToSameWorkerFileTransferRoute", {client, d.attr("source_conn_conf")});
    }
    if (is("NODE_TO_CLOUD")) {
        check_that([&] { return is_kind(d.attr("source_conn_conf"), "WorkerFileConnConf"); });
        check_that([&] { return is_kind(d.attr("target_conn_conf"), "S3ConnConf"); });
        present("source_node");
        nb::object client = gateway(self, d.attr("source_node"));
        return make_route(self, "NodeToCloudFileTransferRoute", {client, d.attr("target_conn_conf")});
    }
    // Reached when the kind equals none of the members tested above.
    raise_text(PyExc_NotImplementedError, (Text() << "File transfer type: " << kind << " not supported.").done());
}

NVX_DEF(manager_create_webs_gateway, "WebSocketClient", (self), (node, "CloudMachine")) {
    // create_process yields a client, a process id and a result. The result's error is tested
    // first because it carries a message of its own; the general text is for a missing client
    // without a reported error. Both cases raise ConnectionError.
    auto [client, process_id, result] = unpack<3>(global("api_hub_glbl").attr("create_process")(node));
    (void)process_id;
    if (truthy(result.attr("error"))) raise_text(PyExc_ConnectionError, result.attr("msg"));
    if (client.is_none()) raise(PyExc_ConnectionError, "Could not create connection. (webs_gateway)");
    return client;
}

// Builds the route, then loads the source statuses and after them the target ones. A failed source
// load returns at once and the target is not queried. The status becomes READY only when both
// succeed; otherwise it is left as it was, so a manager still at INITIAL prepares again, with a
// new route, on the next transfer.
NVX_DEF(manager_get_ready, "OPResult", (self)) {
    nb::object route = self.attr("_get_handler")();
    self.attr("handler") = route;
    nb::object result = route.attr("load_source_file_status")();
    if (!truthy(result.attr("success"))) return result;
    result = route.attr("load_target_file_status")();
    if (truthy(result.attr("success"))) self.attr("status") = status("READY");
    return result;
}

NVX_DEF(manager_transfer, "OPResult", (self)) {
    // Only INITIAL triggers the preparation. A caller that has already run get_ready successfully
    // goes straight to the run, with the route and statuses loaded then.
    if (self.attr("status").equal(status("INITIAL"))) {
        self.attr("get_ready")();
        if (!self.attr("status").equal(status("READY")) || self.attr("handler").is_none())
            return global("OPResult")("error"_a = true,
                                      "msg"_a = "Couldn't start transfer. FileTransfer is not ready.");
    }
    check_that([&] { return !self.attr("handler").is_none(); });
    // Set before the route starts, so a progress callback that looks at the manager during the run
    // finds it in progress.
    self.attr("status") = status("IN_PROGRESS");
    try {
        // The route's return value is not read: a route reports failure by raising, and a normal
        // return counts as finished.
        self.attr("handler").attr("transfer")();
        self.attr("status") = status("FINISHED");
        return nvx::success(nb::str("Transfer finished successfully"));
    } catch (nb::python_error& e) {
        Handling handling(e);
        Logger::of(self).error("Transfer stopped with error", exc_info_handled());
        // Recorded before the rethrow below, so the status is right even when the caller gets an
        // exception and no OPResult.
        self.attr("status") = status("STOPPED_WITH_ERROR");
        // An interrupt or an exit request is recorded, then goes on to the caller.
        if (!is_ordinary(e)) throw;
        nb::object result =
            global("OPResult")("error"_a = true, "msg"_a = "Transfer stopped with error", "exc_info"_a = true);
        // The notes a route added (the file it was moving, how far it came) belong to the account.
        nb::object notes = getattr_or(e.value(), "__notes__", nb::none());
        // Notes are used only as a non-empty list. With the notes "a" and "b" the message becomes
        // three lines: the fixed text, a, b. If joining fails, for instance on a note that is not
        // a string, the error is swallowed and the fixed text stays, because msg is assigned last.
        if (PyList_Check(notes.ptr()) && nb::len(notes))
            or_else_with(
                [&] {
                    result.attr("msg") = (Text() << result.attr("msg") << "\n"
                                                 << nb::str("\n").attr("join")(notes))
                                             .done();
                },
                [](nb::python_error&) {});
        return result;
    }
}

namespace {

// Builds a one-file request. The node goes on the source side for a download and on the target
// side for an upload, with None opposite. For /data/run/a.txt the part to cut is /data/run.
// Unmodified files are not skipped, so the file moves even when the target already matches.
nb::object factory_manager(nb::handle file_path, nb::handle target_dir_path, nb::handle node, const char* source_kind,
                           const char* target_kind, bool download) {
    nb::list paths;
    paths.append(file_path);
    nb::object request = global("FileTransferDef")(
        "source_conn_conf"_a = global(source_kind)(), "source_node"_a = download ? node : nb::handle(Py_None),
        "target_conn_conf"_a = global(target_kind)(), "target_node"_a = download ? nb::handle(Py_None) : node,
        "source_path_list"_a = paths, "target_dir_path"_a = target_dir_path,
        "source_path_to_cut"_a = global("os").attr("path").attr("dirname")(file_path),
        "skip_unmodified_files"_a = false);
    // No worker process is started here; that waits until get_ready or transfer asks for the
    // route. No progress callback is given, so it stays None.
    return global("FileTransferManager")(request);
}

}  // namespace

NVX_DEF(create_download_manager, "FileTransferManager", (file_path, "str"), (target_dir_path, "str"),
        (node, "CloudMachine")) {
    // The two record kinds and the flag must agree: the kinds make the request NODE_TO_LOCAL, and
    // that branch of _get_handler requires the source_node that true fills in.
    return factory_manager(file_path, target_dir_path, node, "WorkerFileConnConf", "LocalDatasetConnConf", true);
}

NVX_DEF(create_upload_manager, "FileTransferManager", (file_path, "str"), (target_dir_path, "str"),
        (node, "CloudMachine")) {
    return factory_manager(file_path, target_dir_path, node, "LocalDatasetConnConf", "WorkerFileConnConf", false);
}

}  // namespace nvx::file_transfer_desk
