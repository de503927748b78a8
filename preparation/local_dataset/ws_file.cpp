// The worksheet file (a ZIP archive of the version, the document and the data
// as CSV texts), its writer and reader, and the read statistics of its
// present data.
#include "local_dataset.hpp"

#include "nvx/replaced_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nvx::local_dataset {

namespace {

nb::object none() { return nb::none(); }

// Writes the whole archive through `fd`; 0 or the errno of the failed call.
int write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

nb::object decode_document(nb::handle text) {
    nb::object b64decode = global("base64").attr("b64decode");
    nb::object once = b64decode(text).attr("decode")("utf-8");
    return b64decode(once).attr("decode")("utf-8");
}

// Whether the saving version is a later one than the running version, by PEP
// 440 ordering; a version that does not parse counts as not newer.
bool saved_by_newer_version(nb::handle saving_version) {
    if (saving_version.is_none()) return false;
    // A missing packaging is an import error of this read, not a version that does not parse.
    nb::object parse = import_attr("packaging.version", "parse");
    return or_else(false, [&] {
        nb::object saved = parse(saving_version);
        nb::object running = parse(global("CoreSpec").attr("CORE_VERSION"));
        int newer = PyObject_RichCompareBool(saved.ptr(), running.ptr(), Py_GT);
        if (newer < 0) throw nb::python_error();
        return newer == 1;
    });
}

}  // namespace

NVX_DEF(ws_file_init, "", (self)) {
    self.attr("saving_core_version") = none();
    self.attr("ws_data_dict") = none();
    self.attr("original_data_bytes_io") = none();
    self.attr("original_data_size") = 0;
    self.attr("present_data_bytes_io") = none();
    self.attr("present_data_size") = 0;
    return none();
}

NVX_DEF(save_ws_file, "", (path, "str"), (ws_data_json, "str"),
        (original_df_str_io, "Optional[StringIO]", nvx::none_value),
        (present_df_str_io, "Optional[StringIO]", nvx::none_value)) {
    nb::object b64encode = global("base64").attr("b64encode");
    nb::object meta_data = b64encode(b64encode(ws_data_json.attr("encode")("utf-8")));

    // The whole archive in memory first: nothing on disk changes if a member fails.
    nb::object zipfile = import_module("zipfile");
    nb::object buffer = global("BytesIO")();
    nb::object writer = zipfile.attr("ZipFile")(buffer, "w", zipfile.attr("ZIP_DEFLATED"));
    try {
        writer.attr("writestr")("core_version", global("CoreSpec").attr("CORE_VERSION"));
        writer.attr("writestr")("meta_data", meta_data);
        const char* data_members[] = {"original_data.csv", "present_data.csv"};
        nb::handle sources[] = {original_df_str_io, present_df_str_io};
        for (size_t i = 0; i < 2; ++i) {
            nb::handle source = sources[i];
            if (source.is_none()) continue;
            source.attr("seek")(0);
            writer.attr("writestr")(data_members[i], source.attr("read")());
        }
    } catch (...) {
        or_else_with([&] { writer.attr("close")(); }, [](nb::python_error&) {});
        throw;
    }
    writer.attr("close")();
    // Whatever bytes-like value the buffer gives, as a binary file's write takes
    // it, read without the GIL below: made immutable bytes first (the exact
    // bytes BytesIO gives as they are), since code run before the write (the
    // path's own methods) or another thread meanwhile may move a mutable
    // value's memory.
    nb::object archive = buffer.attr("getvalue")();
    if (!PyBytes_CheckExact(archive.ptr())) {
        Py_buffer view;
        if (PyObject_GetBuffer(archive.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
        PyObject* copy = PyBytes_FromStringAndSize(static_cast<const char*>(view.buf), view.len);
        PyBuffer_Release(&view);
        archive = checked(copy);
    }
    const char* data = PyBytes_AS_STRING(archive.ptr());
    size_t size = static_cast<size_t>(PyBytes_GET_SIZE(archive.ptr()));

    nb::object os = global("os");
    nb::object folder = os.attr("path").attr("dirname")(path);
    // No folder part: the file goes in the working folder.
    if (truthy(folder) && !truthy(os.attr("path").attr("exists")(folder))) os.attr("makedirs")(folder);

    std::optional<std::string> os_target = os_path(path);
    if (!os_target) raise(PyExc_ValueError, "embedded null byte");
    // "<path>.temp", created 0600 (no other process sees a worksheet's tokens
    // meanwhile) and held from here to the rename, so two saves of one file
    // take turns; a dead save's leftover is removed first. A failed save's
    // file stays there, for the next save to remove.
    ReplacedFile temp(path, 0600, ".temp");
    int err = 0;
    mode_t mode = 0600;
    {
        nb::gil_scoped_release release;
        // A replaced worksheet keeps its permission bits; a new one is the owner's only.
        struct stat st;
        if (::stat(os_target->c_str(), &st) == 0) mode = st.st_mode & 07777;
        err = write_all(temp.fd(), data, size);
    }
    if (err) raise_os_error(err, temp.path());
    // Flushed, given its mode and renamed onto the target in one step: the
    // target is never missing and never partly written.
    temp.commit(static_cast<int>(mode));
    return none();
}

NVX_DEF(read_ws_file, "'WsFile'", (path, "str"), (preview_only, "", false), (size_limit, "int", 4294967296LL)) {
    bool preview = truthy(preview_only);
    nb::object ignored = none();
    if (preview) {
        nb::list names;
        names.append("original_data.csv");
        ignored = names;
    }
    nb::object members =
        global("LocalDataset")
            .attr("extract_zip")("input_zip"_a = path, "ignored_files"_a = ignored, "size_limit"_a = size_limit);
    if (preview) members["original_data.csv"] = nb::bytes("", 0);

    nb::object ws = global("WsFile")();
    nb::object version =
        or_else<nb::object>(none(), [&] { return nb::object(members["core_version"]).attr("decode")("utf-8"); });
    ws.attr("saving_core_version") = version;

    if (!contains(members, "meta_data"))
        raise_text(PyExc_SystemError,
                   (Text() << "Could not find worksheet meta_data. File was saved with version:" << version).done());
    nb::object meta_text = nb::object(members["meta_data"]).attr("decode")("utf-8");
    if (!truthy(meta_text))
        raise_text(PyExc_SystemError,
                   (Text() << "Could not find worksheet metadata. File was saved with version:" << version).done());
    nb::object document;
    try {
        document = decode_document(meta_text);
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        Handling handling(e);  // the decoding failure is the new error's context as well as its cause
        nb::str message = saved_by_newer_version(version)
                              ? (Text() << "File was saved with a newer version " << version << " and you have "
                                        << global("CoreSpec").attr("CORE_VERSION")
                                        << "\n\nPlease upgrade Norvane Bench and try opening the file again.")
                                    .done()
                              : (Text() << "Could not load worksheet metadata. File was saved with version:" << version
                                        << "\n\nPlease consider upgrading or re-installing Norvane Bench.")
                                    .done();
        nb::object error = nb::steal(PyObject_CallOneArg(PyExc_SystemError, message.ptr()));
        if (!error) throw nb::python_error();
        PyException_SetCause(error.ptr(), nb::borrow(e.value()).release().ptr());
        PyErr_SetObject(PyExc_SystemError, error.ptr());
        throw nb::python_error();
    }
    ws.attr("ws_data_dict") = json_loads(document);

    const char* data_members[][3] = {{"original_data.csv", "original_data_size", "original_data_bytes_io"},
                                     {"present_data.csv", "present_data_size", "present_data_bytes_io"}};
    for (auto& names : data_members) {
        if (!contains(members, names[0])) continue;
        nb::object content = members[names[0]];
        ws.attr(names[1]) = nb::len(content);
        ws.attr(names[2]) = global("BytesIO")(content);
    }
    return ws;
}

NVX_DEF(_get_ws_file_read_stats, "LocalDatasetReadStats", (self), (file_path, "str")) {
    nb::object spec = global("CoreSpec");
    nb::object ws = global("WsFile").attr("read_ws_file")(file_path, "preview_only"_a = true);
    nb::object stream = ws.attr("present_data_bytes_io");
    nb::object file_size = nb::int_(0), estimated_rows = nb::int_(0), sec_to_read_1_mb = nb::int_(0);
    nb::object preview_df = none();
    if (!stream.is_none()) {
        file_size = ws.attr("present_data_size");
        long long size = nb::cast<long long>(file_size);
        long long block_size = nb::cast<long long>(spec.attr("KB_TO_READ_FOR_PREVIEW_AND_ESTIMATIONS")) * 1024;
        if (size < block_size) block_size = size;
        nb::object now = global("datetime").attr("now");
        nb::object start = now();
        nb::object top = stream.attr("read")(block_size);
        nb::object end = now();
        nb::object elapsed = nb::steal(PyNumber_Subtract(end.ptr(), start.ptr()));
        if (!elapsed) throw nb::python_error();
        double top_read_sec = nb::cast<double>(elapsed.attr("total_seconds")());
        Py_buffer view;
        if (PyObject_GetBuffer(top.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
        long long lines_top = 0;
        const char* p = static_cast<const char*>(view.buf);
        for (Py_ssize_t i = 0; i < view.len; ++i) lines_top += p[i] == '\n';
        PyBuffer_Release(&view);
        long long average_lines_per_block =
            block_size > 0 ? static_cast<long long>(static_cast<double>(size) / static_cast<double>(block_size) *
                                                    static_cast<double>(lines_top))
                           : 0;
        long long rows = average_lines_per_block == 0   ? 10
                         : average_lines_per_block >= 2 ? average_lines_per_block - 1
                                                        : 1;
        estimated_rows = nb::int_(rows);
        sec_to_read_1_mb = block_size > 0
                               ? nb::object(nb::float_(1048576.0 * top_read_sec / static_cast<double>(block_size)))
                               : nb::object(nb::float_(0.1));
        stream.attr("seek")(0);
        preview_df = global("pd").attr("read_csv")(stream, "nrows"_a = spec.attr("WS_FILE_PREVIEW_TOP_ROWS"),
                                                   "encoding"_a = "utf-8", "on_bad_lines"_a = "skip");
    }
    return global("LocalDatasetReadStats")("file_size"_a = file_size, "estimated_rows"_a = estimated_rows,
                                           "estimated_sec_to_process_1_mb"_a = sec_to_read_1_mb, "encoding"_a = "utf-8",
                                           "encoding_confidence"_a = 0.0, "preview_text"_a = "",
                                           "preview_df"_a = preview_df);
}

}  // namespace nvx::local_dataset
