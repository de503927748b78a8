// File upload and download over multi-part streams, with the path mappings
// between local and worker paths and the unchanged-file test they share.
#include "webs_gateway.hpp"
#include "nvx/download_account.hpp"
#include "nvx/replaced_file.hpp"

#include <optional>
#include <vector>

namespace nvx::webs_gateway {

namespace {

nb::object replaced(nb::handle text, const char* old_text, const char* new_text) {
    return text.attr("replace")(old_text, new_text);
}

// "\" and ":" become "/", then one pass folds "//" into "/".
nb::object slashes(nb::handle path) { return replaced(replaced(replaced(path, "\\", "/"), ":", "/"), "//", "/"); }

nb::object without_first(nb::handle text, nb::handle cut) {
    if (!is_nonempty_text(cut)) return nb::borrow(text);
    return text.attr("replace")(cut, "", 1);
}

bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Equal size and modification times less than 0.0001 s apart. A missing file (size -1) is never
// unchanged: a worker lists a missing target as -1 too, and skipping would hide the missing source.
bool unchanged(nb::handle a, nb::handle b) {
    nb::object size = a.attr("file_size");
    if (compare(size, nb::int_(0), Py_LT)) return false;
    if (!compare(size, b.attr("file_size"), Py_EQ)) return false;
    nb::object diff = checked(PyNumber_Subtract(a.attr("file_epoch").ptr(), b.attr("file_epoch").ptr()));
    nb::object distance = checked(PyNumber_Absolute(diff.ptr()));
    return compare(distance, nb::float_(0.0001), Py_LT);
}

// The first status of `statuses` whose file_path equals a path, found by one look-up per file: scanning the
// list for each file read every record's path once per file (20,000 files: minutes, deaf to Ctrl-C). Paths
// that are exact texts, as both listings give them, are looked up by hash, where == of texts agrees; when any
// path is of another type, its own __eq__ decides, in list order, as the scan decided.
class StatusesByPath {
public:
    explicit StatusesByPath(nb::handle statuses) : records_(checked(PySequence_List(statuses.ptr()))) {
        for (nb::handle status : records_) {
            check_signals();
            nb::object path = status.attr("file_path");
            texts_ = texts_ && PyUnicode_CheckExact(path.ptr());
            if (texts_ && !PyDict_SetDefault(index_.ptr(), path.ptr(), status.ptr())) throw nb::python_error();
            paths_.push_back(std::move(path));
        }
    }
    // The status, or None.
    nb::object first(nb::handle path) const {
        if (texts_ && PyUnicode_CheckExact(path.ptr())) {
            PyObject* found = PyDict_GetItemWithError(index_.ptr(), path.ptr());
            if (!found && PyErr_Occurred()) throw nb::python_error();
            return found ? nb::borrow(found) : nb::none();
        }
        for (size_t i = 0; i < paths_.size(); ++i) {
            check_signals();
            if (compare(paths_[i], path, Py_EQ)) return records_[i];
        }
        return nb::none();
    }

private:
    nb::list records_;
    nb::dict index_;
    std::vector<nb::object> paths_;
    bool texts_ = true;
};

nb::list local_statuses(nb::handle path, nb::handle recursive, nb::list into) {
    for (nb::handle status : global("LocalDataset").attr("get_file_status")(path, recursive)) into.append(status);
    return into;
}

nb::object file_status_request(nb::handle paths, nb::handle recursive) {
    return global("GetFileStatusRequest")("node_path_list"_a = paths, "recursive"_a = recursive);
}

// The local path of a downloaded part must lie inside the download folder,
// compared as normalised absolute paths component by component.
void check_inside(nb::handle folder, nb::handle local_path) {
    nb::object os_path = global("os").attr("path");
    nb::object base = os_path.attr("abspath")(folder);
    nb::object target = os_path.attr("abspath")(local_path);
    bool inside = !compare(base, target, Py_EQ) && or_else(false, [&] {
        return compare(os_path.attr("commonpath")(nb::make_tuple(base, target)), base, Py_EQ);
    });
    if (!inside)
        raise_text(PyExc_PermissionError,
                   (Text() << "Refused to write outside the download folder " << base << ": " << local_path).done());
}

void close_quietly(nb::handle file) {
    or_else_with([&] { file.attr("close")(); }, [](nb::python_error&) {});
}

// The file a download is writing, kept on the client between parts as
// (worker path, local path, staged file, epoch, bytes it holds): its staged
// file beside the target (nvx/replaced_file.hpp), moved into place only once
// whole, so the previous copy survives every fault of the stream.
constexpr const char* in_progress = "_download_in_progress";
constexpr const char* listed_sizes = "_download_listed_sizes";
constexpr const char* received = "_download_received";

// The account the client keeps between the stream's parts.
constexpr DownloadAccount account{in_progress, listed_sizes, "_download_asked", "_download_done"};

// The file in progress is whole: renamed onto its target, its time set.
void finish_in_progress(nb::handle self) {
    nb::object state = getattr_or(self, in_progress, nb::none());
    if (state.is_none()) return;
    nb::object fault = incomplete_in_progress(account, self);
    self.attr(in_progress) = nb::none();
    if (fault) raise_text(PyExc_SystemError, fault);  // the staged file goes with the state
    auto [node_path, local, staged, epoch, got] = unpack<5>(state);
    // It keeps the permission bits of the copy it replaces, as the parts written into that copy would.
    nb::object os = global("os");
    int kept_mode = -1;
    if (truthy(os.attr("path").attr("isfile")(local)))
        kept_mode = nb::cast<int>(import_attr("stat", "S_IMODE")(os.attr("stat")(local).attr("st_mode")));
    replaced_file_of(staged).commit(kept_mode);
    if (compare(epoch, nb::int_(0), Py_GT)) os.attr("utime")(local, nb::make_tuple(epoch, epoch));
    mark_done(account, self, node_path);
}

// A staged file for `local_path`, its folder made first.
nb::object stage(nb::handle local_path) {
    nb::object os = global("os");
    nb::object parent = os.attr("path").attr("dirname")(local_path);
    if (truthy(parent) && !truthy(os.attr("path").attr("exists")(parent)))
        os.attr("makedirs")(parent, "exist_ok"_a = true);
    return held_replaced_file(local_path, 0666);
}

}  // namespace

NVX_DEF(generate_path_for_node, "str", (node_path, "str"), (client_path, "str"),
        (client_path_to_cut, "Optional[str]", nvx::none_value)) {
    client_path = slashes(without_first(client_path, client_path_to_cut));
    if (!truthy(client_path.attr("startswith")("/"))) client_path = nb::str("/") + client_path;
    return slashes(nb::borrow(node_path) + client_path);
}

NVX_DEF(generate_path_for_local, "str", (node_path, "str"), (client_path, "str"),
        (node_path_to_cut, "Optional[str]", nvx::none_value)) {
    node_path = without_first(node_path, node_path_to_cut);
    if (truthy(node_path.attr("startswith")("/")))
        node_path = node_path[nb::slice(nb::int_(1), nb::none(), nb::none())];
    if (truthy(global("OSHelper").attr("is_windows")())) node_path = replaced(node_path, "/", "\\");
    return global("os").attr("path").attr("join")(client_path, node_path);
}

NVX_DEF(api_upload_files, "", (self), (client_path_list, "List[str]"), (node_dir_path, "str"),
        (client_path_to_cut, "Optional[str]", nvx::none_value), (recursive, "", false),
        (skip_unmodified_files, "", true)) {
    nb::handle client_paths = client_path_list, node_dir = node_dir_path, cut = client_path_to_cut;
    ExchangeScope marked(self);  // the whole upload: listing, stream start, parts
    Logger::of(self).debug((Text() << "Uploading files to " << node_dir).done());
    nb::list local;
    for (nb::handle path : client_paths) local_statuses(path, recursive, local);

    nb::object node_statuses = nb::none();
    if (truthy(skip_unmodified_files)) {
        nb::list mapped;
        for (nb::handle path : client_paths) mapped.append(self.attr("_generate_path_for_node")(node_dir, path, cut));
        nb::object response = self.attr("api_get_response")(file_status_request(mapped, recursive),
                                                            "reconnect"_a = true, "auto_shutdown"_a = false);
        nb::object result = response.attr("op_result");
        check(!result.is_none());
        if (truthy(result.attr("success"))) node_statuses = response.attr("file_status_list");
    }

    nb::object started =
        self.attr("api_start_multipart_app_to_node")(global("UploadFilesRequest")(), "reconnect"_a = false);
    if (!started.is_none()) check_that([&] { return truthy(started.attr("success")); });

    // The files sent, named by the closing frame's failure when the worker does not keep them.
    nb::list sent;
    self.attr("_upload_sent") = sent;
    std::optional<StatusesByPath> node_by_path;
    if (truthy(node_statuses)) node_by_path.emplace(node_statuses);
    for (nb::handle status : local) {
        check_signals();
        nb::object client_path = status.attr("file_path");
        nb::object path_for_node = self.attr("_generate_path_for_node")(node_dir, client_path, cut);
        if (node_by_path) {
            nb::object there = node_by_path->first(path_for_node);
            if (!there.is_none() && unchanged(there, status)) {
                Logger::of(self).debug((Text() << "File not changed, will not be sent. " << client_path).done());
                continue;
            }
        }
        self.attr("_send_file_in_chunks")(client_path, path_for_node, status.attr("file_epoch"));
        sent.append(client_path);
        Logger::of(self).debug((Text() << "Sent file: " << client_path).done());
    }
    self.attr("reset_multi_part_state")();
    return nb::none();
}

NVX_DEF(send_file_in_chunks, "", (self), (client_path), (path_for_node),
        (modified_epoch, "Optional[float]", nvx::none_value)) {
    Logger::of(self).debug((Text() << "Sending file " << client_path << " in chunks").done());
    nb::object file = global("open")(client_path, "rb");
    try {
        bool first = true;
        while (true) {
            check_signals();
            nb::object part_size = self.attr("core_settings").attr("cloud__upload_chunk_mb") * nb::int_(1024 * 1024);
            nb::object part = file.attr("read")(part_size);
            if (!truthy(part)) break;
            nb::dict footer;
            footer["NODE_PATH"] = path_for_node;
            if (!first) footer["FILE_CHUNK"] = true;
            if (truthy(modified_epoch)) footer["FILE_MODIFIED_EPOCH"] = modified_epoch;
            Logger::of(self).debug(
                (Text() << "Sending file " << client_path << " " << (first ? "" : " additional chunk")).done());
            self.attr("api_send_multipart_app_to_node")(part, footer);
            first = false;
        }
    } catch (...) {
        // Closed on every path; a failure of the close itself gives way to the first error.
        close_quietly(file);
        throw;
    }
    file.attr("close")();
    return nb::none();
}

NVX_DEF(api_download_files_request_handler, "", (self), (file_data), (_, "Optional[OPResult]"),
        (footer_dict, "Optional[dict]")) {
    nb::handle footer = footer_dict;
    nb::object folder = self.attr("_local_dir_to_download_files");
    check_that([&] { return truthy(folder); });
    check_that([&] { return truthy(footer) && contains(footer, "NODE_PATH"); });
    const char* mode = "wb";
    nb::object modified = nb::float_(-1.0);
    nb::object node_path = footer["NODE_PATH"];
    if (contains(footer, "FILE_CHUNK") && footer["FILE_CHUNK"].is(nb::handle(Py_True))) mode = "ab";
    if (contains(footer, "FILE_MODIFIED_EPOCH")) modified = footer["FILE_MODIFIED_EPOCH"];
    nb::object local_path = self.attr("_generate_path_for_local")(
        node_path, "client_path"_a = folder, "node_path_to_cut"_a = self.attr("_node_path_to_cut_for_download"));
    check_inside(folder, local_path);
    if (PyUnicode_Check(file_data.ptr()) || !PyObject_CheckBuffer(file_data.ptr()))
        raise_text(PyExc_SystemError, (Text() << "download of " << node_path << " failed: the worker sent a part as "
                                              << class_name(file_data) << ", not as bytes")
                                          .done());

    nb::object os = global("os");
    nb::object state = getattr_or(self, in_progress, nb::none());
    nb::object staged, got = nb::int_(0);
    bool appending = mode[0] == 'a';
    if (appending && !state.is_none()) {
        auto [current, current_local, current_staged, current_epoch, current_got] = unpack<5>(state);
        (void)current_local;
        (void)current_epoch;
        if (current.equal(node_path)) {
            staged = current_staged;
            got = current_got;
        }
    }
    if (!staged.is_valid()) {
        finish_in_progress(self);  // a new file begins: the last one is whole
        staged = stage(local_path);
        // A continuation of a file this stream did not begin appends to the copy already here.
        if (appending && truthy(os.attr("path").attr("isfile")(local_path))) {
            import_attr("shutil", "copyfile")(local_path, replaced_file_of(staged).path());
            got = os.attr("path").attr("getsize")(local_path);
        }
    }
    self.attr(in_progress) = nb::make_tuple(node_path, local_path, staged, modified, got);
    nb::object file = global("open")(replaced_file_of(staged).path(), "ab");
    try {
        file.attr("write")(file_data);
    } catch (...) {
        close_quietly(file);
        throw;
    }
    file.attr("close")();
    got = got + nb::int_(nb::len(file_data));
    // The last time sent for the file is the one it keeps.
    self.attr(in_progress) = nb::make_tuple(node_path, local_path, staged, modified, got);
    nb::object seen = getattr_or(self, received, nb::none());
    if (seen.is_none()) {
        seen = nb::set();
        self.attr(received) = seen;
    }
    seen.attr("add")(node_path);
    Logger::of(self).debug((Text() << "Saved file " << local_path << " file op: " << mode).done());
    return nb::none();
}

NVX_DEF(api_download_files, "", (self), (node_path_list, "List[str]"), (client_dir_path, "str"),
        (node_path_to_cut, "Optional[str]", nvx::none_value), (recursive, "", false),
        (skip_unmodified_files, "", true)) {
    nb::handle node_paths = node_path_list, folder = client_dir_path, cut = node_path_to_cut;
    ExchangeScope marked(self);
    Logger::of(self).debug((Text() << "Downloading files to " << folder).done());
    self.attr("_local_dir_to_download_files") = folder;
    self.attr("_node_path_to_cut_for_download") = cut;
    nb::object download = nb::list();
    nb::object listed = nb::none();  // the worker's size of each file asked for, when it listed them
    nb::object empty_files = nb::list();
    if (truthy(skip_unmodified_files)) {
        nb::object response = self.attr("api_get_response")(file_status_request(node_paths, recursive),
                                                            "reconnect"_a = true, "auto_shutdown"_a = false);
        nb::object result = response.attr("op_result");
        check(!result.is_none());
        nb::object node_statuses = nb::list();
        if (truthy(result.attr("success"))) {
            node_statuses = response.attr("file_status_list");
            check(!node_statuses.is_none());
        }
        nb::list local;
        for (nb::handle path : node_paths)
            local_statuses(self.attr("_generate_path_for_local")("node_path"_a = path, "client_path"_a = folder,
                                                                 "node_path_to_cut"_a = cut),
                           recursive, local);
        nb::list wanted, empties;  // empties: the records of empty files, which no part brings
        nb::dict sizes;
        StatusesByPath local_by_path(local);
        for (nb::handle status : node_statuses) {
            check_signals();
            nb::object local_path = self.attr("_generate_path_for_local")(
                "node_path"_a = status.attr("file_path"), "client_path"_a = folder, "node_path_to_cut"_a = cut);
            nb::object here = local_by_path.first(local_path);
            if (!here.is_none() && unchanged(here, status)) continue;
            nb::object size = listed_bytes(status.attr("file_path"), status.attr("file_size"));
            wanted.append(status.attr("file_path"));
            if (contains(sizes, status.attr("file_path"))) continue;
            sizes[status.attr("file_path")] = size;
            if (size.equal(nb::int_(0))) empties.append(status);
        }
        download = wanted;
        listed = sizes;
        empty_files = empties;
    } else {
        download = nb::borrow(node_paths);
    }
    if (!truthy(download)) {
        Logger::of(self).debug("Have no files to download");
        return nb::none();
    }
    nb::object request = global("DownloadFilesRequest")("node_path_list"_a = download, "recursive"_a = recursive);
    self.attr("multi_part_node_to_app_receive_handler") = self.attr("_api_download_files_request_handler");
    self.attr(in_progress) = nb::none();
    self.attr(listed_sizes) = listed;
    self.attr(received) = nb::set();
    self.attr("_download_asked") = download;
    self.attr("_download_done") = nb::set();
    try {
        nb::object result = start_download(account, self, self.attr("api_start_multipart_node_to_app"), request);
        finish_in_progress(self);
        // Every listed file of some size must have come.
        if (!listed.is_none())
            for (auto [path, size] : nb::borrow<nb::dict>(listed)) {
                if (!compare(size, nb::int_(0), Py_GT) || contains(self.attr(received), path)) continue;
                raise_text(PyExc_SystemError, download_shortfall(path, nb::int_(0), size));
            }
        // Each listed empty file is made empty in its place, with its time, as its parts would have left it.
        for (nb::handle status : empty_files) {
            check_signals();
            nb::object path = status.attr("file_path");
            if (contains(self.attr(received), path)) continue;
            nb::object local_path =
                self.attr("_generate_path_for_local")(path, "client_path"_a = folder, "node_path_to_cut"_a = cut);
            check_inside(folder, local_path);
            self.attr(in_progress) =
                nb::make_tuple(path, local_path, stage(local_path), status.attr("file_epoch"), nb::int_(0));
            finish_in_progress(self);
        }
    } catch (...) {
        // The staged file of an unfinished download removes itself.
        or_else_with([&] { self.attr(in_progress) = nb::none(); }, [](nb::python_error&) {});
        throw;
    }
    return nb::none();
}

}  // namespace nvx::webs_gateway
