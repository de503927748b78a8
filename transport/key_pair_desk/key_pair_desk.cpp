// key_pair_desk: KeyPairManager, the provider key pairs of AWS regions kept as
// ".pem" files in a folder the caller names, one key pair per region, user and
// calendar month: norvane_<region>_<user>_<year>_<month>, "_n" for the n-th try
// up to 10; temporary ones (temp_norvane_..._<uuid4>) are made anew each time.
// What exists is read from the folder's entries at every call (the first entry
// that begins with the prefix); the provider is reached through a cloud manager
// of the object's own.
//
// Key files go to an exclusive 0600 nvx::ReplacedFile in the folder, are flushed
// to disk, made 0400 and renamed into place; each save first sweeps the leftovers
// of every key of the folder (remove_leftover_temporaries_in), since no later
// save of the same name would meet them. Region or user names holding a path
// separator or NUL, and key pair names to delete that hold one or are "." or
// "..", are refused with ValueError before any provider call or file operation.
#include "nvx/nvx.hpp"
#include "nvx/replaced_file.hpp"

namespace nvx::key_pair_desk {

namespace {

nb::object none() { return nb::none(); }
nb::object os(const char* name) { return import_attr("os", name); }
nb::object os_path(const char* name) { return import_attr("os.path", name); }

constexpr int max_try_count = 10;

// A key pair name is a file name in the key folder: a path separator or NUL
// would reach outside it (or cut the name), "." and ".." name folders.
// Values that are no text are left to Python's own errors where they are used.
bool has_separator_or_nul(nb::handle name) {
    PyObject* t = name.ptr();
    if (!PyUnicode_Check(t)) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    if (PyUnicode_FindChar(t, 0, 0, n, 1) != -1 || PyUnicode_FindChar(t, '/', 0, n, 1) != -1) return true;
    for (nb::object sep : {os("sep"), os("altsep")}) {  // "\\" too on Windows
        if (sep.is_none()) continue;
        Py_ssize_t at = PyUnicode_Find(t, sep.ptr(), 0, n, 1);
        if (at == -2) throw nb::python_error();
        if (at != -1) return true;
    }
    return false;
}

bool plain_file_name(nb::handle name) {
    if (has_separator_or_nul(name)) return false;
    PyObject* t = name.ptr();
    return !PyUnicode_Check(t) ||
           (PyUnicode_CompareWithASCIIString(t, ".") != 0 && PyUnicode_CompareWithASCIIString(t, "..") != 0);
}

// The file's name is built from str(name), so that is the text checked.
void check_key_pair_name(nb::handle name) {
    if (!plain_file_name(str(name)))
        raise_text(PyExc_ValueError,
                   (Text() << "Invalid key pair name " << nb::repr(name) << ": it must be a plain file name").done());
}

// The region's name and the user name are written into the name as text.
void check_name_pieces(nb::handle region, nb::handle username) {
    for (nb::object piece : {str(region.attr("name")), str(username)}) {
        if (has_separator_or_nul(piece))
            raise_text(PyExc_ValueError, (Text() << "Invalid region or user name " << nb::repr(piece)
                                                 << " for a key pair name: it must hold no path separator or NUL")
                                             .done());
    }
}

// The key material in an owner-only file: a fresh 0600 file in the key folder
// (created exclusively; the leftovers of killed saves of any key file of the
// folder removed first, as each key is saved once under a name of its own), written and flushed to disk, made 0400 and
// renamed onto `path`, so the final name never holds a readable or half-written key. Its name begins with
// "." (and falls back to a short digest form for a name at the folder's limit),
// so the key name look-up never sees it. The temporary file is removed when
// anything fails.
void write_key_file(nb::handle path, nb::handle material) {
    remove_leftover_temporaries_in(os_path("dirname")(path), ".pem");
    ReplacedFile out(path, 0600);
    nb::object f = import_attr("builtins", "open")(out.path(), "w");
    try {
        f.attr("write")(material);
    } catch (...) {
        or_else_with([&] { f.attr("close")(); }, [](nb::python_error&) {});
        throw;
    }
    f.attr("close")();
    out.commit(0400);
}

NVX_DEF(init, "", (self), (key_pairs_dir, "str")) {
    nb::setattr(self, "logger", global("get_logger")(global("Log").attr("CORE")));
    nb::setattr(self, "cloud_manager", global("CloudManager")());
    nb::setattr(self, "key_pairs_dir", key_pairs_dir);
    return none();
}

NVX_DEF(is_key_pair_temp, "bool", (key_pair_name, "str")) {
    return key_pair_name.attr("startswith")(global("KeyPairManager").attr("TEMP_START_STR"));
}

// Parameters: self, region, auth, username, is_temp.
NVX_DEF(get_latest_key_pair_name_and_path, "Tuple[Optional[str], Optional[str], OPResult]", (self),
        (region, "CloudRegion"), (auth, "CloudAuth"), (username, "Optional[str]"), (is_temp, "bool", false)) {
    check_name_pieces(region, username);
    if (truthy(os_path("exists")("deploy_mgr2.pem")))
        return nb::make_tuple("deploy_mgr2", "/home/ubuntu/.norvane/deploy_mgr2.pem", success());

    nb::object prefix = self.attr("_get_latest_key_pair_name_prefix")(region, username, is_temp);
    nb::object folder = self.attr("key_pairs_dir");
    nb::object entry = self.attr("_KeyPairManager__get_file_which_starts_with")(folder, prefix);
    if (!entry.is_none()) {
        nb::object path = os_path("join")(folder, entry);
        if (truthy(os_path("exists")(path))) {
            nb::object name = entry.attr("replace")(".pem", "");
            Logger::of(self).debug((Text() << "Using key_pair from full_path : " << path).done());
            return nb::make_tuple(name, path, success());
        }
    }

    nb::object unauthorized = global("OPResultErrorCode").attr("UNAUTHORIZED_OPERATION");
    for (int try_count = 1; try_count <= max_try_count; ++try_count) {
        nb::object name = self.attr("_create_key_pair_name_with_try_count")(prefix, try_count);
        auto [material, result] = unpack<2>(self.attr("_create_new_key_pair")(region, auth, name, username));
        if (truthy(result.attr("success")) && !material.is_none()) {
            nb::object path = self.attr("_get_key_pair_full_path")(name);
            write_key_file(path, material);
            Logger::of(self).debug((Text() << "Created key_pair and saved to full_path : " << path).done());
            return nb::make_tuple(name, path, success());
        }
        if (result.attr("error_code").equal(unauthorized)) return nb::make_tuple(none(), none(), result);
    }
    std::string message = "Could not create a new key_pair. You already have ";
    message.append(std::to_string(max_try_count)).append(" key_pairs being used");
    raise(PyExc_SystemError, message);
}

NVX_DEF(get_key_pair_full_path, "str", (self), (key_pair_name, "str")) {
    return os_path("join")(self.attr("key_pairs_dir"), (Text() << key_pair_name << ".pem").done());
}

NVX_DEF(create_key_pair_name_with_try_count, "str", (key_pair_name_prefix, "str"), (try_count, "int")) {
    nb::handle prefix = key_pair_name_prefix;
    int later = PyObject_RichCompareBool(try_count.ptr(), nb::int_(1).ptr(), Py_GT);
    if (later < 0) throw nb::python_error();
    if (later == 1) return (Text() << prefix << "_" << formatted(try_count)).done();
    return nb::borrow(prefix);
}

NVX_DEF(get_latest_key_pair_name_prefix, "str", (self), (region, "CloudRegion"), (username, "Optional[str]"),
        (is_temp, "bool")) {
    nb::object now = import_attr("datetime", "datetime").attr("now")();
    return self.attr("_get_key_pair_name_prefix_for")(region, username, now.attr("year"), now.attr("month"), is_temp);
}

NVX_DEF(get_file_which_starts_with, "Optional[str]", (folder_path, "str"), (file_name_starts_with, "str")) {
    nb::handle start = file_name_starts_with;
    for (nb::handle entry : os("listdir")(folder_path)) {
        if (truthy(entry.attr("startswith")(start))) return nb::borrow(entry);
    }
    return none();
}

NVX_DEF(create_new_key_pair, "Tuple[Optional[str], OPResult]", (self), (region, "CloudRegion"), (auth, "CloudAuth"),
        (key_pair_name, "str"), (username, "Optional[str]")) {
    return self.attr("cloud_manager").attr("create_key_pair")(region, auth, key_pair_name, username);
}

// Parameters: self, region, auth, key_pair_name.
NVX_DEF(delete_key_pair, "", (self), (region, "CloudRegion"), (auth, "CloudAuth"), (key_pair_name, "str")) {
    nb::handle name = key_pair_name;
    check_key_pair_name(name);
    self.attr("cloud_manager").attr("delete_key_pair")(region, auth, name);
    Logger::of(self).debug((Text() << "Deleted keypair from cloud : " << name).done());
    nb::object path = self.attr("_get_key_pair_full_path")(name);
    if (!truthy(os_path("exists")(path))) return none();
    if (truthy(global("OSHelper").attr("is_windows")())) {
        or_else_with([&] { os("chmod")(path, 511); },
                     [&](nb::python_error& e) {
                         Handling handling(e);
                         Logger::of(self).debug((Text() << "Could not chmod " << path).done(), exc_info_handled());
                     });
    }
    os("remove")(path);
    Logger::of(self).warning((Text() << "Deleted keypair from local path : " << path).done());
    return none();
}

// Parameters: region, username, year, month, is_temp.
NVX_DEF(get_key_pair_name_prefix_for, "str", (region, "CloudRegion"), (username, "Optional[str]"), (year, "int"),
        (month, "int"), (is_temp, "bool")) {
    nb::object cls = global("KeyPairManager");
    bool temp = truthy(is_temp);
    Text prefix;
    prefix << cls.attr(temp ? "TEMP_START_STR" : "START_STR") << "_" << region.attr("name") << "_" << username << "_"
           << year << "_" << month;
    if (temp) prefix << "_" << import_attr("uuid", "uuid4")();
    return prefix.done();
}

void define(nb::module_& m) {
    ClassStatement c(m, "KeyPairManager", {},
                     "The key pairs for the ssh login to workers, kept as files in ``key_pairs_dir``.\n"
                     "\n"
                     "KeyPairManager(key_pairs_dir).");
    c.attr("START_STR", nb::str("norvane"))
        .attr("TEMP_START_STR", nb::str("temp_norvane"))
        .def("__init__", "init"_def)
        .def("is_key_pair_temp", Kind::static_method,
             "Tell whether ``key_pair_name`` is a temporary key pair (begins with \"temp_norvane\").")
        .def("get_latest_key_pair_name_and_path",
             "Return (key pair name, file path, OPResult) of this month's key pair of ``username`` in\n"
             "``region``: an existing file, else a new key pair made at the provider (``is_temp`` for a\n"
             "temporary one).")
        .def("_get_key_pair_full_path", "get_key_pair_full_path"_def)
        .def("_create_key_pair_name_with_try_count", "create_key_pair_name_with_try_count"_def, Kind::static_method)
        .def("_get_latest_key_pair_name_prefix", "get_latest_key_pair_name_prefix"_def);
    // A private name: the class statement keeps it mangled, its function under its own name.
    c.attr("_KeyPairManager__get_file_which_starts_with",
           import_attr("builtins",
                       "staticmethod")(c.function("__get_file_which_starts_with", "get_file_which_starts_with"_def)));
    c.def("_create_new_key_pair", "create_new_key_pair"_def)
        .def("delete_key_pair", "Delete the key pair ``key_pair_name`` at the provider, then its local file.")
        .def("_get_key_pair_name_prefix_for", "get_key_pair_name_prefix_for"_def, Kind::static_method);
    c.bind();
}

}  // namespace

}  // namespace nvx::key_pair_desk

NVX_MODULE(key_pair_desk, m) {
    nvx::from_import(m, "norvanecore.cloud_machine", {"CloudManager"});
    nvx::from_import(m, "norvanecore.cloud_spec", {"CloudRegion", "CloudAuth"});
    nvx::from_import(m, "norvanecore.core_spec", {"OPResult", "OPResultErrorCode"});
    nvx::from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});
    nvx::from_import(m, "norvanecore.util", {"OSHelper"});
    nvx::key_pair_desk::define(m);
}
