// File status lists and the local file operations: listing, path resolution,
// folder creation and deletion by key (ZIP members: archives.cpp).
#include "local_dataset.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nvx::local_dataset {

std::optional<std::string> os_path(nb::handle path) {
    nb::object raw = global("os").attr("fsencode")(path);
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(raw.ptr(), &data, &size) != 0) throw nb::python_error();
    std::string s(data, static_cast<size_t>(size));
    if (s.find('\0') != std::string::npos) return std::nullopt;
    return s;
}

void raise_os_error(int err, nb::handle filename, nb::handle filename2) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObjects(PyExc_OSError, filename.ptr(), filename2.ptr());
    throw nb::python_error();
}

namespace {

nb::object none() { return nb::none(); }
nb::object os_path_fn(const char* name) { return global("os").attr("path").attr(name); }

// What stat(2), following links, tells of one path.
struct Status {
    bool exists = false;
    bool folder = false;
    long long size = 0;
    double mtime = 0;  // as os.stat gives st_mtime: seconds + nanoseconds * 1e-9
    dev_t dev = 0;
    ino_t ino = 0;
};

Status from_stat(const struct stat& st) {
    Status s;
    s.exists = true;
    s.folder = S_ISDIR(st.st_mode);
    s.size = static_cast<long long>(st.st_size);
    s.mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    return s;
}

Status status_of(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Status();
    return from_stat(st);
}

// A folder's entries with their status, read without the GIL.
struct Listing {
    int error = 0;
    std::vector<std::string> names;
    std::vector<Status> status;
};

Listing list_folder(const std::string& folder) {
    Listing out;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        out.error = errno;
        return out;
    }
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        out.names.emplace_back(e->d_name);
    }
    int err = errno;
    if (err) {
        ::closedir(dir);
        out.error = err;
        return out;
    }
    // Each entry's status relative to the open folder, links followed: the
    // folder's path is not resolved again for every name.
    int fd = ::dirfd(dir);
    out.status.reserve(out.names.size());
    for (const std::string& name : out.names) {
        struct stat st;
        out.status.push_back(::fstatat(fd, name.c_str(), &st, 0) == 0 ? from_stat(st) : Status());
    }
    ::closedir(dir);
    return out;
}

// os.fspath(path), which must be a str to be joined with the str names of
// its entries; bytes fail as os.path.join fails on them.
nb::str text_of(nb::handle path) {
    nb::object p = nb::steal(PyOS_FSPath(path.ptr()));
    if (!p) throw nb::python_error();
    if (!PyUnicode_Check(p.ptr())) raise(PyExc_TypeError, "Can't mix strings and bytes in path components");
    return nb::borrow<nb::str>(p);
}

// The walk of get_file_status, done in C++ with the file system calls made
// without the GIL; paths reach callers as os gives them (os.fsdecode).
struct Walk {
    bool recursive = false;
    bool exclude_hidden = false;
    bool exclude_with_no_extension = false;
    bool skip_hidden_folders = true;
    nb::tuple ignored_endings;
    nb::object file_status;
    nb::object cls;
    nb::list out;
    // The folders on the branch being walked: a linked folder met again
    // inside itself gives nothing, so a cycle of links ends.
    std::vector<std::pair<dev_t, ino_t>> branch;

    void missing(nb::handle path) {
        out.append(file_status("file_path"_a = path, "file_size"_a = -1, "file_epoch"_a = -1.0));
    }

    void file(nb::handle path, const Status& s) {
        if (truthy(path.attr("endswith")(ignored_endings))) return;
        if (exclude_hidden && truthy(cls.attr("_is_hidden")(path))) return;
        if (exclude_with_no_extension && !truthy(cls.attr("_has_file_extension")(path))) return;
        out.append(file_status("file_path"_a = path, "file_size"_a = s.size, "file_epoch"_a = s.mtime));
    }

    void entry(nb::handle path, const std::string& os_name, const Status& s, bool top_level) {
        if (!s.exists) return missing(path);
        if (!s.folder) return file(path, s);
        if (!recursive && !top_level) return;
        if (skip_hidden_folders && hidden_base_name(path)) return;
        std::pair<dev_t, ino_t> id{s.dev, s.ino};
        if (std::find(branch.begin(), branch.end(), id) != branch.end()) return;
        RecursionGuard guard(" while listing a folder");
        branch.push_back(id);
        folder(path, os_name);
        branch.pop_back();
    }

    static bool hidden_base_name(nb::handle path) {
        nb::str p = text_of(path);
        Py_ssize_t n = PyUnicode_GetLength(p.ptr());
        Py_ssize_t cut = PyUnicode_FindChar(p.ptr(), '/', 0, n, -1);
        if (cut == -2) throw nb::python_error();
        Py_ssize_t start = cut + 1;
        return start < n && PyUnicode_ReadChar(p.ptr(), start) == '.';
    }

    void folder(nb::handle path, const std::string& os_name) {
        Listing listing;
        {
            nb::gil_scoped_release release;
            listing = list_folder(os_name);
        }
        if (listing.error) raise_os_error(listing.error, path);
        check_signals();
        size_t n = listing.names.size();
        std::vector<nb::object> names(n);
        for (size_t i = 0; i < n; ++i) {
            const std::string& raw = listing.names[i];
            names[i] = nb::steal(PyUnicode_DecodeFSDefaultAndSize(raw.data(), static_cast<Py_ssize_t>(raw.size())));
            if (!names[i]) throw nb::python_error();
        }
        // Code point order, as sorted() orders texts.
        std::vector<size_t> order(n);
        for (size_t i = 0; i < n; ++i) order[i] = i;
        std::sort(order.begin(), order.end(),
                  [&](size_t x, size_t y) { return PyUnicode_Compare(names[x].ptr(), names[y].ptr()) < 0; });
        nb::str text_path = text_of(path);
        bool ends_with_separator = PyUnicode_GetLength(text_path.ptr()) > 0 &&
                                   PyUnicode_ReadChar(text_path.ptr(), PyUnicode_GetLength(text_path.ptr()) - 1) == '/';
        nb::object prefix = ends_with_separator ? nb::object(text_path) : nb::object(text_path + nb::str("/"));
        std::string os_prefix = os_name;
        if (!os_prefix.empty() && os_prefix.back() != '/') os_prefix += '/';
        for (size_t i : order) {
            nb::object child = nb::steal(PyUnicode_Concat(prefix.ptr(), names[i].ptr()));
            if (!child) throw nb::python_error();
            entry(child, os_prefix + listing.names[i], listing.status[i], false);
        }
    }
};

}  // namespace

NVX_DEF(is_cloud_file, "bool", (path, "str")) {
    return nb::bool_(truthy(path.attr("lower")().attr("startswith")("s3")));
}

NVX_DEF(get_file_status, "List[FileStatus]", (file_path, "str"), (recursive, "bool"), (is_top_level, "", true),
        (exclude_hidden, "bool", false), (exclude_with_no_extension, "bool", false)) {
    nb::handle path = file_path;
    Walk walk;
    nb::object spec = global("CoreSpec");
    walk.recursive = truthy(recursive);
    bool top_level = truthy(is_top_level);
    walk.exclude_hidden = truthy(exclude_hidden);
    walk.exclude_with_no_extension = truthy(exclude_with_no_extension);
    walk.skip_hidden_folders = truthy(spec.attr("SYNC_IGNORE_UNIX_HIDDEN_FILES"));
    walk.ignored_endings =
        nb::steal<nb::tuple>(PySequence_Tuple(nb::object(spec.attr("SYNC_IGNORED_FILE_TYPES")).ptr()));
    if (!walk.ignored_endings) throw nb::python_error();
    walk.file_status = global("FileStatus");
    walk.cls = global("LocalDataset");
    // A path that no file name can hold (a NUL byte, a lone surrogate) does
    // not exist, as os.path.exists answers for it.
    std::optional<std::string> os_name;
    try {
        os_name = os_path(path);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    if (!os_name) {
        walk.missing(path);
        return walk.out;
    }
    Status s;
    {
        nb::gil_scoped_release release;
        s = status_of(*os_name);
    }
    walk.entry(path, *os_name, s, top_level);
    return walk.out;
}

NVX_DEF(get_full_path, "str", (file_name_or_path, "str"), (parent_dir, "str")) {
    nb::handle name = file_name_or_path, parent = parent_dir;
    nb::object joined = os_path_fn("join")(parent, name);
    if (truthy(os_path_fn("exists")(joined))) return joined;
    if (truthy(os_path_fn("exists")(name))) return nb::borrow(name);
    raise_text(PyExc_FileNotFoundError, (Text() << "File " << name << " not found in dir " << parent).done());
}

NVX_DEF(create_folder, "", (full_path, "str")) {
    if (!truthy(os_path_fn("exists")(full_path))) global("os").attr("makedirs")(full_path);
    return none();
}

NVX_DEF(_is_hidden, "bool", (path, "str")) {
    return nb::bool_(truthy(os_path_fn("basename")(path).attr("startswith")(".")));
}

NVX_DEF(_has_file_extension, "bool", (path, "str")) {
    return nb::bool_(truthy(import_attr("norvanecore.util", "FilePathUtil").attr("has_extension")(path)));
}

NVX_DEF(delete_keys, "", (self), (keys, "List[str]"), (delete_sub_keys, "bool", false)) {
    for (nb::handle key : keys) {
        check_signals();
        if (truthy(self.attr("_is_directory")(key)))
            self.attr("_delete_directory")("key"_a = key, "delete_sub_keys"_a = delete_sub_keys);
        else self.attr("_delete_file")("key"_a = key);
    }
    return none();
}

namespace {

// The key as the link it may be: a trailing "/" or "/." makes the system
// resolve the last name, so it is tested and removed without them.
nb::object link_name(nb::handle key) {
    nb::object name = nb::borrow(key);
    if (!PyUnicode_Check(key.ptr())) return name;
    // The end is found first and cut once: a key of many trailing "/" costs one pass, not a copy per character.
    PyObject* o = name.ptr();
    const int kind = PyUnicode_KIND(o);
    const void* data = PyUnicode_DATA(o);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(o);
    Py_ssize_t n = length;
    while (true) {
        bool slash = n > 1 && PyUnicode_READ(kind, data, n - 1) == '/';
        bool dot = n > 2 && PyUnicode_READ(kind, data, n - 1) == '.' && PyUnicode_READ(kind, data, n - 2) == '/';
        if (!slash && !dot) break;
        --n;
    }
    if (n == length) return name;
    return checked(PyUnicode_Substring(o, 0, n));
}

}  // namespace

NVX_DEF(_delete_directory, "", (self), (key, "str"), (delete_sub_keys, "bool", false)) {
    if (truthy(delete_sub_keys)) {
        // A key that is a link to a folder is removed as the link: the
        // folder it points to may lie outside the tree and is left alone.
        // Inside the tree, rmtree removes links without following them.
        nb::object name = link_name(key);
        if (truthy(os_path_fn("islink")(name)))
            or_else_with([&] { global("os").attr("unlink")(name); }, [](nb::python_error&) {});
        else global("shutil").attr("rmtree")(key, "ignore_errors"_a = true);
        Logger::of(global("LocalDataset")).info((Text() << "Deleted all files and folders under key : " << key).done());
    } else {
        global("os").attr("rmdir")(key);
        Logger::of(global("LocalDataset")).info((Text() << "Deleted empty folder : " << key).done());
    }
    return none();
}

NVX_DEF(_delete_file, "", (self), (key, "str")) {
    global("os").attr("remove")(key);
    Logger::of(global("LocalDataset")).info((Text() << "Deleted file : " << key).done());
    return none();
}

NVX_DEF(_is_directory, "bool", (key, "str")) { return nb::bool_(truthy(os_path_fn("isdir")(key))); }

}  // namespace nvx::local_dataset
