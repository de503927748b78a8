// local_dataset_meta_tree: LocalDatasetMetaTree, the folders and files of this
// machine as ObjectStorageMeta records for a client's file browser. A folder is
// read in C++ with the GIL released (opendir/readdir, an access check and one
// stat per entry, links followed; dot-named and unreadable entries are not
// examined); then, under the GIL, the names (decoded as os decodes them) are
// sorted stably by str.lower and the records are built through the class's own
// _create_file_meta and _create_folder_meta, so a subclass's override counts.
// Signals are checked after each folder. A link to a folder is listed as that
// folder, contents included; the depth limit alone ends a walk through links that
// lead back up.
#include "nvx/nvx.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace nvx::local_dataset_meta_tree {

namespace {

nb::object none() { return nb::none(); }

// What the disk says of one entry of a folder.
struct DiskEntry {
    std::string name;
    bool readable = false;  // the access check for reading, links followed
    bool dot_named = false;
    int stat_error = 0;  // errno of the status read (links followed), 0 when it was read
    bool is_dir = false;
    long long size = 0;
    double mtime = 0;  // seconds since the epoch, as os.stat gives st_mtime
};

struct Folder {
    int open_error = 0;
    std::vector<DiskEntry> entries;
};

std::string child_path(const std::string& folder, const std::string& name) {
    std::string out = folder;
    if (!out.empty() && out.back() != '/') out += '/';
    return out += name;
}

// Touches only the disk: run with the GIL released.
Folder read_folder(const std::string& path) {
    Folder f;
    DIR* dir = opendir(path.c_str());
    if (!dir) {
        f.open_error = errno;
        return f;
    }
    while (true) {
        errno = 0;
        dirent* d = readdir(dir);
        if (!d) {
            if (errno != 0 && f.open_error == 0) f.open_error = errno;
            break;
        }
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
        DiskEntry e;
        e.name = d->d_name;
        std::string full = child_path(path, e.name);
        e.readable = access(full.c_str(), R_OK) == 0;
        e.dot_named = e.name[0] == '.';
        // Hidden and unreadable entries are never examined further.
        if (e.readable && !e.dot_named) {
            struct stat st;
            if (stat(full.c_str(), &st) != 0) {
                e.stat_error = errno;
            } else {
                e.is_dir = S_ISDIR(st.st_mode);
                e.size = static_cast<long long>(st.st_size);
                e.mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
            }
        }
        f.entries.push_back(std::move(e));
    }
    closedir(dir);
    return f;
}

bool is_permission_error(int err) { return err == EACCES || err == EPERM; }

[[noreturn]] void raise_os_error(int err, nb::handle path) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw nb::python_error();
}

nb::str join_text(nb::handle prefix, nb::handle name) {
    if (nb::len(prefix) == 0 || truthy(prefix.attr("endswith")("/"))) return (Text() << prefix << name).done();
    return (Text() << prefix << "/" << name).done();
}

// One listing: the tree's operations, read once.
struct Walk {
    nb::handle self;
    nb::object max_level;
    bool windows;
    nb::object from_timestamp;
    nb::object time_zone;
    nb::object loaded;
    nb::object create_file;
    nb::object create_folder;

    // `disk`: the folder's path for the system; `prefix`: its text in normal form.
    nb::list list(const std::string& disk, nb::handle prefix, nb::handle level) {
        RecursionGuard guard(" while listing folders");
        nb::list result;
        Folder folder;
        bool readable;
        {
            nb::gil_scoped_release release;
            readable = access(disk.c_str(), R_OK) == 0;
            if (readable) folder = read_folder(disk);
        }
        check_signals();
        if (!readable) return result;
        if (folder.open_error != 0) {
            if (is_permission_error(folder.open_error)) return result;
            raise_os_error(folder.open_error, prefix);
        }
        const size_t n = folder.entries.size();
        std::vector<nb::object> names(n), keys(n);
        for (size_t i = 0; i < n; ++i) {
            const std::string& name = folder.entries[i].name;
            names[i] = checked(PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
            keys[i] = names[i].attr("lower")();
        }
        std::vector<size_t> order(n);
        for (size_t i = 0; i < n; ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return less(keys[a], keys[b]); });

        nb::object next_level;
        for (size_t i : order) {
            const DiskEntry& e = folder.entries[i];
            nb::handle name = names[i];
            if (!e.readable || e.dot_named) continue;
            if (windows && truthy(self.attr("has_hidden_attribute")(join_text(prefix, name)))) continue;
            if (is_permission_error(e.stat_error)) break;
            if (e.stat_error == 0 && e.is_dir) {
                nb::object meta = create_folder(name, prefix, level);
                if (less(level, max_level)) {
                    if (!next_level) next_level = checked(PyNumber_Add(level.ptr(), nb::int_(1).ptr()));
                    nb::list children = list(child_path(disk, e.name), join_text(prefix, name), next_level);
                    nb::setattr(meta, "children", children);
                    nb::setattr(meta, "children_loaded", loaded);
                }
                result.append(meta);
                continue;
            }
            nb::object size = nb::int_(e.stat_error == 0 ? e.size : 0);
            nb::object modified = none();
            if (e.stat_error == 0)
                modified = or_else<nb::object>(none(), [&] { return from_timestamp(e.mtime, time_zone); });
            result.append(create_file(name, prefix, level, size, modified));
        }
        return result;
    }
};

nb::object os_path(const char* name) { return import_attr("os.path", name); }

NVX_DEF(init, "", (self), (max_level, "int", 1), (get_dates_in_utc, "bool", true)) {
    nb::setattr(self, "logger", global("get_logger")(global("Log").attr("CORE")));
    nb::setattr(self, "max_level", max_level);
    nb::object zone = import_attr("dateutil.tz", "tzutc")();
    if (!truthy(get_dates_in_utc)) zone = import_attr("dateutil.tz", "gettz")();
    nb::setattr(self, "time_zone", zone);
    return none();
}

NVX_DEF(get_tree, "List[ObjectStorageMeta]", (self), (prefix, "Optional[str]", nvx::none_value)) {
    if (truthy(prefix)) return self.attr("_get_tree_internal")(prefix);
    nb::object spec = global("CoreSpec");
    if (truthy(spec.attr("IS_CLOUD_MACHINE"))) return self.attr("_get_tree_internal")(spec.attr("NODE_HOME_PATH"));
    if (truthy(global("OSHelper").attr("is_windows")())) return self.attr("_get_windows_root_tree")();
    return self.attr("_get_unix_root_tree")();
}

NVX_DEF(windows_root_tree, "List[ObjectStorageMeta]", (self)) {
    nb::list out;
    out.append(self.attr("_get_home_folder_tree")());
    nb::object exists = os_path("exists");
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        const char root[] = {letter, ':', '\\', '\0'};
        nb::str drive(root);
        if (truthy(exists(drive))) out.append(self.attr("_create_folder_meta")(drive, "", 0));
    }
    return out;
}

NVX_DEF(home_folder_tree, "ObjectStorageMeta", (self)) {
    nb::object home = str(home_dir());
    return self.attr("_create_folder_meta")(home, home, 0);
}

NVX_DEF(unix_root_tree, "List[ObjectStorageMeta]", (self)) {
    nb::list out;
    out.append(self.attr("_get_home_folder_tree")());
    for (nb::handle entry : self.attr("_get_tree_internal")("/Volumes")) out.append(entry);
    return out;
}

NVX_DEF(tree_internal, "List[ObjectStorageMeta]", (self), (path, "str"), (level, "int", 0)) {
    // As os encodes a path, refusing an embedded NUL (ValueError) that C would cut the path at.
    PyObject* raw = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &raw)) throw nb::python_error();
    nb::object encoded = nb::steal(raw);
    std::string disk(PyBytes_AS_STRING(encoded.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(encoded.ptr())));
    // The text of the path in normal form: "." components, repeated and trailing separators dropped, ".." kept.
    nb::object prefix = str(import_attr("pathlib", "Path")(path));
    Walk w{self,
           self.attr("max_level"),
           truthy(global("OSHelper").attr("is_windows")()),
           import_attr("datetime", "datetime").attr("fromtimestamp"),
           self.attr("time_zone"),
           global("StorageMetaChildrenLoadStatus").attr("LOADED"),
           self.attr("_create_file_meta"),
           self.attr("_create_folder_meta")};
    return w.list(disk, prefix, level);
}

NVX_DEF(last_modified, "Optional[datetime]", (self), (full_path, "str")) {
    return or_else<nb::object>(none(), [&] {
        return import_attr("datetime", "datetime")
            .attr("fromtimestamp")(os_path("getmtime")(full_path), "tz"_a = self.attr("time_zone"));
    });
}

NVX_DEF(get_size, "Optional[int]", (cls), (full_path, "str")) {
    return or_else<nb::object>(none(), [&] { return os_path("getsize")(full_path); });
}

// The attribute word of GetFileAttributesW (reached only on Windows), read as a
// signed 32-bit integer: -1 reports a failure, bit 2 is "hidden".
NVX_DEF(has_hidden_attribute, "bool", (cls), (filepath, "str")) {
    return or_else<nb::object>(nb::bool_(false), [&]() -> nb::object {
        nb::object kernel32 = import_module("ctypes").attr("windll").attr("kernel32");
        nb::object value = kernel32.attr("GetFileAttributesW")(str(filepath));
        nb::object as_int = checked(PyNumber_Index(value.ptr()));
        auto word = static_cast<uint32_t>(PyLong_AsUnsignedLongLongMask(as_int.ptr()));
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::bool_(word != 0xFFFFFFFFu && (word & 2u) != 0);
    });
}

NVX_DEF(is_hidden, "bool", (cls), (path, "str")) {
    nb::object name = os_path("basename")(path);
    if (truthy(str(name).attr("startswith")("."))) return nb::bool_(true);
    if (truthy(global("OSHelper").attr("is_windows")()))
        return nb::bool_(truthy(cls.attr("has_hidden_attribute")(str(path))));
    return nb::bool_(false);
}

// Parameters: cls, name, prefix, level, size, last_modified_utc.
NVX_DEF(create_file_meta, "ObjectStorageMeta", (cls), (name, "str"), (prefix, "str"), (level, "int"), (size, "int"),
        (last_modified_utc, "Optional[datetime]")) {
    return global("ObjectStorageMeta")("key"_a = path_join({prefix, name}), "name"_a = name, "prefix"_a = prefix,
                                       "is_folder"_a = false, "level"_a = level, "size"_a = size,
                                       "last_modified"_a = last_modified_utc);
}

NVX_DEF(create_folder_meta, "ObjectStorageMeta", (cls), (name, "str"), (prefix, "str"), (level, "int")) {
    return global("ObjectStorageMeta")("key"_a = path_join({prefix, name}), "name"_a = name, "prefix"_a = prefix,
                                       "is_folder"_a = true, "level"_a = level);
}

void define(nb::module_& m) {
    ClassStatement c(
        m, "LocalDatasetMetaTree", {},
        "The folders and files of this machine as a tree of ObjectStorageMeta records.\n"
        "\n"
        "LocalDatasetMetaTree(max_level=1, get_dates_in_utc=True): folders below ``max_level`` are listed\n"
        "with their contents; dates are in UTC, else in the local zone.");
    c.def("__init__", "init"_def)
        .def("get_tree",
             "Return the entries of the folder ``prefix``; without one, the roots of this machine (the home\n"
             "folder on a worker).")
        .def("_get_windows_root_tree", "windows_root_tree"_def)
        .def("_get_home_folder_tree", "home_folder_tree"_def)
        .def("_get_unix_root_tree", "unix_root_tree"_def)
        .def("_get_tree_internal", "tree_internal"_def)
        .def("_get_last_modified", "last_modified"_def)
        .def("_get_size", "get_size"_def, Kind::class_method)
        .def("has_hidden_attribute", Kind::class_method,
             "Tell whether Windows marks ``filepath`` hidden; False where that attribute cannot be read.")
        .def("_is_hidden", "is_hidden"_def, Kind::class_method)
        .def("_create_file_meta", "create_file_meta"_def, Kind::class_method)
        .def("_create_folder_meta", "create_folder_meta"_def, Kind::class_method);
    c.bind();
}

}  // namespace

}  // namespace nvx::local_dataset_meta_tree

NVX_MODULE(local_dataset_meta_tree, m) {
    nvx::from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});
    nvx::from_import(m, "norvanecore.core_spec", {"CoreSpec"});
    nvx::from_import(m, "norvanecore.util", {"OSHelper"});
    nvx::from_import(m, "norvanecore.api_def", {"ObjectStorageMeta", "StorageMetaChildrenLoadStatus"});
    nvx::local_dataset_meta_tree::define(m);
}
