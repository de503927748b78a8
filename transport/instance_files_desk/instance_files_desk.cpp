// instance_files_desk: InstanceFilesManager, the per-worker folder of credential
// files (root CA, app user certificate with its key, a private key-pair copy)
// and the ssh connection script. Every path comes from the settings' instances
// folder (core_settings.get_instances_dir(), which may refuse with
// NotImplementedError), asked for first, before the uuid is checked and before
// anything is created, so a refusal comes before any change on disk. Folders are
// created 0700. Secret-bearing files are written to an nvx::ReplacedFile (0600)
// beside the target and renamed into place (the key-pair copy made 0400 first):
// a reader never sees a partly written or widely readable file. Ssh addresses
// must be host names or IP addresses. The Windows steps run icacls and attrib
// through subprocess with argument lists (no shell) and read OSHelper.is_windows
// and get_windows_build when called, so tests patch them and put recording
// scripts of those names on PATH.
#include "nvx/nvx.hpp"
#include "nvx/replaced_file.hpp"

namespace nvx::instance_files_desk {

namespace {

nb::object none() { return nb::none(); }
nb::object os(const char* name) { return import_attr("os", name); }
nb::object join(nb::handle a, const char* b) { return path_join({a, nb::str(b)}); }

// Only these characters, and at least one of them; anything else (a path
// separator, "..", blanks, shell metacharacters, a value that is no text) is refused.
bool only_chars(nb::handle value, std::string_view allowed_punctuation) {
    if (!PyUnicode_Check(value.ptr())) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(value.ptr());
    if (n == 0) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(value.ptr(), i);
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  (c < 128 && allowed_punctuation.find(static_cast<char>(c)) != std::string_view::npos);
        if (!ok) return false;
    }
    return true;
}

// The checked value as a plain str (its characters, copied), so a str subclass's
// own operators (__str__, __add__, __radd__) cannot bend it once it is checked.
nb::object plain(nb::handle value) { return checked(PyUnicode_FromObject(value.ptr())); }

nb::object checked_uuid(nb::handle uuid) {
    if (!only_chars(uuid, "-_"))
        raise_text(PyExc_ValueError, (Text() << "Invalid instance uuid " << nb::repr(uuid)
                                             << ": only ASCII letters, digits, '-' and '_' are allowed")
                                         .done());
    return plain(uuid);
}

nb::object checked_address(nb::handle dns) {
    if (!only_chars(dns, ".-:"))
        raise_text(PyExc_ValueError,
                   (Text() << "Invalid instance address " << nb::repr(dns) << ": a host name or IP address is expected")
                       .done());
    return plain(dns);
}

// Writes a file that only its owner may read: `fill(temporary_path)` puts the
// content into a fresh 0600 file beside `path` (the leftovers of killed saves
// of `path` removed first), which then gets `mode` and is renamed over `path`.
// On any failure the temporary file is removed.
template <typename Fill>
void write_private(nb::handle path, int mode, Fill&& fill) {
    ReplacedFile out(path, 0600);
    fill(out.path());
    out.commit(mode == 0600 ? -1 : mode);
}

// The text as the platform's default encoding and line endings give it, flushed to disk.
void write_private_text(nb::handle path, nb::handle content) {
    write_private(path, 0600, [&](nb::handle tmp) {
        nb::object f = import_attr("builtins", "open")(tmp, "w");
        try {
            f.attr("write")(content);
        } catch (...) {
            or_else_with([&] { f.attr("close")(); }, [](nb::python_error&) {});
            throw;
        }
        f.attr("close")();
    });
}

// The account whose rights the Windows steps change: USERNAME, else the login name.
nb::object windows_user() {
    if (auto user = getenv("USERNAME"); user && is_nonempty_text(*user)) return *user;
    return import_attr("getpass", "getuser")();
}

// Runs a Windows tool with its arguments passed directly (no shell), waits for
// it and gives its standard output and error decoded strictly as UTF-8.
std::pair<nb::object, nb::object> run_tool(nb::list args) {
    nb::object pipe = import_attr("subprocess", "PIPE");
    nb::object done = import_attr("subprocess", "run")(args, "stdout"_a = pipe, "stderr"_a = pipe);
    return {done.attr("stdout").attr("decode")("utf-8"), done.attr("stderr").attr("decode")("utf-8")};
}

void log_tool(nb::handle self, const char* what, const std::pair<nb::object, nb::object>& out) {
    Logger::of(self).debug((Text() << what << " std_out:" << out.first << " std_err:" << out.second).done());
}

NVX_DEF(init, "", (self)) {
    nb::setattr(self, "logger", global("get_logger")(global("Log").attr("CORE")));
    nb::setattr(self, "core_settings", global("CoreSettings")());
    return none();
}

NVX_DEF(get_instance_dir, "str", (self), (uuid, "str")) {
    nb::object root = self.attr("core_settings").attr("get_instances_dir")();
    nb::object path = path_join({root, checked_uuid(uuid)});
    if (!truthy(import_attr("os.path", "lexists")(path))) {
        // Owner-only, the instances folder too when it is missing: they hold keys.
        if (!truthy(import_attr("os.path", "lexists")(root)))
            os("makedirs")(root, "mode"_a = 0700, "exist_ok"_a = true);
        os("mkdir")(path, 0700);
    }
    return path;
}

nb::object in_instance_dir(nb::handle self, nb::handle uuid, const char* file) {
    return join(self.attr("get_instance_dir")(uuid), file);
}
NVX_DEF(root_ca_path, "str", (self), (uuid, "str")) { return in_instance_dir(self, uuid, "srv_rootCA.pem"); }
NVX_DEF(app_user_path, "str", (self), (uuid, "str")) { return in_instance_dir(self, uuid, "app_user.pem"); }
NVX_DEF(key_pair_path, "str", (self), (uuid, "str")) { return in_instance_dir(self, uuid, "srv_aws.pem"); }
NVX_DEF(ssh_address_windows, "str", (self), (uuid, "str")) { return in_instance_dir(self, uuid, "ssh_address.cmd"); }
NVX_DEF(ssh_address_other, "str", (self), (uuid, "str")) { return in_instance_dir(self, uuid, "ssh_address.sh"); }

NVX_DEF(get_certificate_full_paths, "Tuple[str, str, str]", (self), (uuid, "str")) {
    nb::object root_ca = self.attr("_get_srv_root_ca_pem_full_path")(uuid);
    nb::object app_user = self.attr("_get_app_user_pem_full_path")(uuid);
    nb::object key_pair = self.attr("_get_key_pair_pem_instance_full_path")(uuid);
    return nb::make_tuple(root_ca, app_user, key_pair);
}

// Parameters: self, uuid, srv_rootCA_pem, app_user_pem, key_pair_full_path.
NVX_DEF(save_certificates, "", (self), (uuid, "str"), (srv_rootCA_pem, "str"), (app_user_pem, "str"),
        (key_pair_full_path, "str")) {
    auto [root_ca, app_user, unused] = unpack<3>(self.attr("get_certificate_full_paths")(uuid));
    write_text(root_ca, srv_rootCA_pem);
    write_private_text(app_user, app_user_pem);
    nb::object key_pair = self.attr("_get_key_pair_pem_instance_full_path")(uuid);
    // Read-only before the rename, so the earlier copy is replaced, never written into.
    write_private(key_pair, 0400, [&](nb::handle tmp) { import_attr("shutil", "copyfile")(key_pair_full_path, tmp); });
    nb::object helper = global("OSHelper");
    if (truthy(helper.attr("is_windows")())) {
        nb::object build = helper.attr("get_windows_build")();
        int below = PyObject_RichCompareBool(build.ptr(), nb::int_(20000).ptr(), Py_LT);
        if (below < 0) throw nb::python_error();
        if (below) self.attr("_update_pem_perm_for_windows")(key_pair);
    }
    return none();
}

NVX_DEF(delete_instance_dir, "", (self), (uuid, "str")) {
    nb::object folder = self.attr("get_instance_dir")(uuid);
    try {
        if (truthy(global("OSHelper").attr("is_windows")()))
            self.attr("_update_pem_perm_for_windows_remove")(self.attr("_get_key_pair_pem_instance_full_path")(uuid));
        // rmtree never follows a link: a linked folder is left, its target untouched.
        import_attr("shutil", "rmtree")(folder, "ignore_errors"_a = true);
        Logger::of(self).debug((Text() << "Deleted instance directory. instance uuid: " << uuid).done());
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        Handling handling(e);
        Logger::of(self).error((Text() << "Couldn't delete instance directory. instance uuid: " << uuid).done(),
                               exc_info_handled());
    }
    return none();
}

NVX_DEF(get_key_pair_pem_content, "Optional[str]", (self), (uuid, "str")) {
    nb::object path = self.attr("_get_key_pair_pem_instance_full_path")(uuid);
    if (!path_exists(path)) return none();
    return read_text(path);
}

NVX_DEF(update_pem_perm, "", (self), (key_pair_pem_instance_full_path, "str")) {
    nb::handle path = key_pair_pem_instance_full_path;
    log_tool(self,
             "Windows setup for .pem, step1:", run_tool(nb::list(nb::make_tuple("icacls", path, "/Inheritance:r"))));
    nb::str grant = (Text() << windows_user() << ":(R)").done();
    log_tool(self,
             "Windows setup for .pem, step2:", run_tool(nb::list(nb::make_tuple("icacls", path, "/Grant:r", grant))));
    return none();
}

NVX_DEF(update_pem_perm_remove, "", (self), (key_pair_pem_instance_full_path, "str")) {
    nb::handle path = key_pair_pem_instance_full_path;
    try {
        nb::str grant = (Text() << windows_user() << ":(W)").done();
        log_tool(self, "Windows remove for .pem, step1:",
                 run_tool(nb::list(nb::make_tuple("icacls", path, "/Grant:r", grant))));
        log_tool(self, "Windows remove for .pem, step2:", run_tool(nb::list(nb::make_tuple("attrib", "-r", path))));
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        Handling handling(e);
        Logger::of(self).error((Text() << "Could not change permissions for " << path << ".").done(),
                               exc_info_handled());
    }
    return none();
}

// Parameters: self, uuid, dns, strict_host_checking, is_local_container.
NVX_DEF(save_ssh_connection_file, "str", (self), (uuid, "str"), (dns, "str"), (strict_host_checking, "bool", false),
        (is_local_container, "bool", false)) {
    bool windows = truthy(global("OSHelper").attr("is_windows")());
    nb::object settings = self.attr("core_settings");
    nb::object proxy = nb::str("");
    if (truthy(settings.attr("proxy_enabled"))) {
        nb::object conf = settings.attr("get_proxy_conf_for_ssh")();
        if (truthy(conf)) proxy = conf;
    }
    nb::str line;
    if (truthy(is_local_container)) {
        line = (Text() << str(settings.attr("cnt_eng")) << " exec -it norvane /bin/bash").done();
    } else {
        nb::object key_pair = self.attr("_get_key_pair_pem_instance_full_path")(uuid);
        nb::object address = checked_address(dns);
        line = (Text() << "ssh " << (truthy(strict_host_checking) ? "" : "-oStrictHostKeyChecking=no") << " -i \""
                       << key_pair << "\" ubuntu@" << address << " " << proxy)
                   .done();
    }
    nb::str content = windows ? line : (Text() << "#!/bin/bash\n" << line).done();
    nb::object path = join(self.attr("get_instance_dir")(uuid), windows ? "ssh_connect.cmd" : "ssh_connect.command");
    write_private_text(path, content);
    return path;
}

void define(nb::module_& m) {
    ClassStatement c(m, "InstanceFilesManager", {},
                     "The local files of each worker, kept in a folder per worker uuid: certificates, the key-pair\n"
                     "copy and the ssh connection script. InstanceFilesManager() takes no arguments.");
    c.def("__init__", "init"_def)
        .def("get_instance_dir", "Return the path of the folder of worker ``uuid``, creating it when missing.")
        .def("get_certificate_full_paths",
             "Return (root CA path, app user path, key-pair copy path) of worker ``uuid``.")
        .def("save_certificates",
             "Write the root CA ``srv_rootCA_pem`` and the app user certificate ``app_user_pem`` of worker\n"
             "``uuid`` and copy the key-pair file ``key_pair_full_path`` beside them.")
        .def("delete_instance_dir", "Delete the folder of worker ``uuid`` and its files.")
        .def("get_key_pair_pem_content",
             "Return the text of worker ``uuid``'s key-pair copy, or None when there is none.")
        .def("_get_srv_root_ca_pem_full_path", "root_ca_path"_def)
        .def("_get_app_user_pem_full_path", "app_user_path"_def)
        .def("_get_key_pair_pem_instance_full_path", "key_pair_path"_def)
        .def("_update_pem_perm_for_windows", "update_pem_perm"_def)
        .def("_update_pem_perm_for_windows_remove", "update_pem_perm_remove"_def)
        .def("save_ssh_connection_file",
             "Write the script that opens an ssh session to worker ``uuid`` at ``dns``; return its path.\n"
             "\n"
             "``strict_host_checking`` keeps ssh's host key check; ``is_local_container`` is for a worker in a\n"
             "local container.")
        .def("_get_ssh_address_full_path_on_windows", "ssh_address_windows"_def)
        .def("_get_ssh_address_full_path_on_non_windows", "ssh_address_other"_def);
    c.bind();
}

}  // namespace

}  // namespace nvx::instance_files_desk

NVX_MODULE(instance_files_desk, m) {
    nvx::from_import(m, "norvanecore.core_settings", {"CoreSettings"});
    nvx::from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});
    nvx::from_import(m, "norvanecore.util", {"OSHelper"});
    nvx::instance_files_desk::define(m);
}
