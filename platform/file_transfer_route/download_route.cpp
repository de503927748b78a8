// Worker files to the local disk over one multi-part stream. Each file is
// written to its staged file beside its target and moved into place once all
// its listed bytes have come (at the next file's first part, or at the
// stream's confirmed end); a file shorter than listed, a listed file that never
// came, a stream that ends without its end mark and result, fails or breaks:
// the transfer fails naming the file, the staged file goes and the previous
// copy stays whole. Files completed before stay.
#include "file_transfer_route.hpp"
#include "staged_files.hpp"
#include "nvx/download_account.hpp"
#include "nvx/replaced_file.hpp"

#include <optional>

namespace nvx::file_transfer_route {

// ---------------------------------------------------------------------------
// Staged files (staged_files.hpp)
// ---------------------------------------------------------------------------

void make_parent_folders(nb::handle target) {
    nb::object os = global("os");
    nb::object parent = os.attr("path").attr("dirname")(target);
    if (truthy(parent) && !truthy(os.attr("path").attr("exists")(parent)))
        os.attr("makedirs")(parent, "exist_ok"_a = true);
}

nb::object stage_beside(nb::handle target) { return held_replaced_file(target, 0666); }

nb::object staged_path(nb::handle staged) { return replaced_file_of(staged).path(); }

void move_into_place(nb::handle staged, nb::handle target, nb::handle epoch) {
    replaced_file_of(staged).commit();
    if (!epoch.is_none()) global("os").attr("utime")(target, nb::make_tuple(epoch, epoch));
}

// ---------------------------------------------------------------------------
// The file in progress, kept on the route between parts as
// (worker path, local path, staged file, epoch or None, bytes received)
// ---------------------------------------------------------------------------
namespace {

constexpr const char* in_progress = "_file_in_progress";
constexpr const char* received = "_paths_received";
constexpr const char* listed = "_listed_sizes";

// The paths that parts brought during this stream (made on first use, so the
// handler works also when called outside transfer()).
nb::object received_paths(nb::handle self) {
    nb::object paths = getattr_or(self, received, nb::none());
    if (paths.is_none()) {
        paths = nb::set();
        self.attr(received) = paths;
    }
    return paths;
}

bool positive(nb::handle n) {
    int r = PyObject_RichCompareBool(n.ptr(), nb::int_(0).ptr(), Py_GT);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// The account the route keeps between the stream's parts.
constexpr DownloadAccount account{in_progress, listed, "_paths_asked", "_paths_done"};

// The file in progress is complete: moved onto its target, times applied.
// One shorter (or longer) than the worker listed it is a failed download.
void finish_file_in_progress(nb::handle self) {
    nb::object state = getattr_or(self, in_progress, nb::none());
    if (state.is_none()) return;
    nb::object fault = incomplete_in_progress(account, self);
    self.attr(in_progress) = nb::none();
    if (fault) raise_text(PyExc_SystemError, fault);  // the staged file goes with the state
    auto [node_path, local, staged, epoch, got] = unpack<5>(state);
    move_into_place(staged, local, epoch);
    mark_done(account, self, node_path);
}

// The stream ended without completing the file in progress: its staged file goes.
void drop_file_in_progress(nb::handle self) {
    if (has_attr(self, in_progress)) self.attr(in_progress) = nb::none();
}

// Every listed file of some size must have come: one that no part brought is lost.
void check_all_came(nb::handle self, nb::handle requested) {
    if (requested.is_none()) return;
    nb::object brought = received_paths(self);
    for (nb::handle status : requested) {
        check_signals();
        nb::object size = status.attr("file_size");
        if (!positive(size) || contains(brought, status.attr("file_path"))) continue;
        raise_text(PyExc_SystemError, download_shortfall(status.attr("file_path"), nb::int_(0), size));
    }
}

// The worker sends no part for an empty file: each requested record of size 0
// that no part brought is created empty, with its time.
void create_empty_files(nb::handle self, nb::handle requested) {
    if (requested.is_none()) return;
    nb::object brought = received_paths(self);
    for (nb::handle status : requested) {
        check_signals();
        if (!status.attr("file_size").equal(nb::int_(0))) continue;
        nb::object path = status.attr("file_path");
        if (contains(brought, path)) continue;
        nb::object local = local_file_path_of(self, path);
        make_parent_folders(local);
        nb::object epoch = status.attr("file_epoch");
        move_into_place(stage_beside(local), local, positive(epoch) ? epoch : nb::none());
        brought.attr("add")(path);
        mark_done(account, self, path);
    }
}

// The listed size of every requested path (its first record counts), each record's size a whole number of
// bytes, before anything is asked for: the checks after the stream compare and report them.
nb::object sizes_of(nb::handle requested) {
    nb::dict sizes;
    if (requested.is_none()) return sizes;
    for (nb::handle status : requested) {
        nb::object path = status.attr("file_path");
        nb::object size = listed_bytes(path, status.attr("file_size"));
        if (!contains(sizes, path)) sizes[path] = size;
    }
    return sizes;
}

}  // namespace

// ---------------------------------------------------------------------------
// NodeToLocalDatasetTransferRoute
// ---------------------------------------------------------------------------

NVX_DEF(node_to_local_init, "", (self), (webs_gateway, "WebSocketClient"), (source_path_list, "List[str]"),
        (target_dir_path, "str"),
        (on_file_package_transferred, "Optional[Callable[[str, int], None]]", nvx::none_value),
        (source_path_to_cut, "Optional[str]", nvx::none_value), (skip_unmodified_files, "", true)) {
    node_to_local_cell.super(self).attr("__init__")(source_path_list, target_dir_path, on_file_package_transferred,
                                                    source_path_to_cut, skip_unmodified_files);
    self.attr("webs_gateway") = webs_gateway;
    return nb::none();
}

NVX_DEF(node_to_local_convert_source_paths_to_target_paths, "List[str]", (self)) { return local_paths_of(self); }

NVX_DEF(node_to_local_load_source_file_status, "OPResult", (self)) {
    return load_status_into(self, "source_file_status_list",
                            global("WorkerFileStatusLoader")(self.attr("webs_gateway")), self.attr("source_path_list"));
}

NVX_DEF(node_to_local_load_target_file_status, "OPResult", (self)) {
    return load_status_into(self, "target_file_status_list", global("LocalDatasetStatusLoader")(),
                            self.attr("target_path_list"));
}

NVX_DEF(node_to_local_transfer, "", (self)) {
    nb::object wanted;     // the worker paths asked for
    nb::object requested;  // the worker records they stand for, when known
    if (truthy(self.attr("skip_unmodified_files"))) {
        nb::object sources = self.attr("source_file_status_list");
        check(!sources.is_none());
        nb::list paths, records;
        std::optional<UnchangedFiles> index;
        for (nb::handle status : sources) {
            check_signals();
            nb::object path = status.attr("file_path");
            nb::object local = local_path_of(self, path);
            if (!index) {
                nb::object targets = self.attr("target_file_status_list");
                check(!targets.is_none());
                index.emplace(targets);
            }
            if (index->unchanged(local, status.attr("file_size"), status.attr("file_epoch"))) continue;
            paths.append(path);
            records.append(status);
        }
        wanted = paths;
        requested = records;
    } else {
        wanted = self.attr("source_path_list");
        // Whatever was listed lies under the paths asked for.
        requested = self.attr("source_file_status_list");
    }
    if (!truthy(wanted)) {
        Logger::of(self).debug(nb::str("Have no files to download"));
        return nb::none();
    }
    nb::object request = global("DownloadFilesRequest")("node_path_list"_a = wanted, "recursive"_a = true);
    self.attr(in_progress) = nb::none();
    self.attr(received) = nb::set();
    self.attr(listed) = sizes_of(requested);
    self.attr("_paths_asked") = wanted;
    self.attr("_paths_done") = nb::set();
    nb::object gateway = self.attr("webs_gateway");
    gateway.attr("multi_part_node_to_app_receive_handler") = self.attr("_api_download_files_request_handler");
    try {
        nb::object result = start_download(account, self, gateway.attr("api_start_multipart_node_to_app"), request);
        finish_file_in_progress(self);
        check_all_came(self, requested);
        create_empty_files(self, requested);
    } catch (...) {
        drop_file_in_progress(self);
        throw;
    }
    return nb::none();
}

NVX_DEF(node_to_local_api_download_files_request_handler, "", (self), (file_data), (_, "Optional[OPResult]"),
        (footer_dict, "Optional[dict]")) {
    nb::handle footer = footer_dict;
    nb::object keys = global("APIFooter");
    nb::object path_key = keys.attr("NODE_PATH"), chunk_key = keys.attr("FILE_CHUNK"),
               epoch_key = keys.attr("FILE_MODIFIED_EPOCH");
    check_that([&] { return truthy(footer) && contains(footer, path_key); });
    nb::object node_path = footer[path_key];
    bool chunk = contains(footer, chunk_key) && footer[chunk_key].is(nb::handle(Py_True));
    nb::object epoch = contains(footer, epoch_key) ? nb::object(footer[epoch_key]) : nb::object(nb::int_(-1));

    nb::object local, staged, kept_epoch = nb::none(), got = nb::int_(0);
    if (chunk) {
        // A continuation belongs to the file in progress: one for another
        // path means the stream lost or reordered parts.
        nb::object state = getattr_or(self, in_progress, nb::none());
        bool follows = false;
        if (!state.is_none()) {
            auto [current, current_local, current_staged, current_epoch, current_got] = unpack<5>(state);
            follows = current.equal(node_path);
            local = current_local;
            staged = current_staged;
            kept_epoch = current_epoch;
            got = current_got;
        }
        if (!follows)
            raise_text(PyExc_SystemError, (Text() << "Broken download stream: a continuation part of " << node_path
                                                  << " does not follow that file's earlier parts")
                                              .done());
    } else {
        finish_file_in_progress(self);  // a new file begins: the last one is complete
        local = local_file_path_of(self, node_path);
        make_parent_folders(local);
        staged = stage_beside(local);
        self.attr(in_progress) = nb::make_tuple(node_path, local, staged, nb::none(), got);
    }
    if (PyUnicode_Check(file_data.ptr()) || !PyObject_CheckBuffer(file_data.ptr()))
        raise_text(PyExc_SystemError, (Text() << "download of " << node_path << " failed: the worker sent a part as "
                                              << class_name(file_data) << ", not as bytes")
                                          .done());
    const char* mode = chunk ? "ab" : "wb";
    nb::object file = global("open")(staged_path(staged), mode);
    try {
        file.attr("write")(file_data);
    } catch (...) {
        or_else_with([&] { file.attr("close")(); }, [](nb::python_error&) {});
        throw;
    }
    file.attr("close")();
    if (positive(epoch)) kept_epoch = epoch;  // the last time sent for the file is the one it keeps
    got = got + nb::int_(nb::len(file_data));
    self.attr(in_progress) = nb::make_tuple(node_path, local, staged, kept_epoch, got);
    Logger::of(self).debug((Text() << "Saved file " << local << " file op: " << mode).done());
    received_paths(self).attr("add")(node_path);
    self.attr("_send_file_transfer_info")(node_path, nb::len(file_data));
    return nb::none();
}

}  // namespace nvx::file_transfer_route
