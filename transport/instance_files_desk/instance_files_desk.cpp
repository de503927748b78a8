// instance_files_desk: InstanceFilesManager, the per-worker folder of credential
// files (root CA, app user certificate with its key, a private key-pair copy)
// and the ssh connection script. Every path comes from the settings' instances
// folder, asked for first, so a refusal there comes before any change on disk.
// Secret-bearing files are written to a 0600 temporary file beside the target
// and renamed into place: a reader never sees a partly written or widely
// readable file.
#include "nvx/nvx.hpp"
#include "nvx/replaced_file.hpp"

namespace nvx::instance_files_desk {

namespace {

nb::handle Module;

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
nb::object plain(nb::handle checked) {
    nb::object out = nb::steal(PyUnicode_FromObject(checked.ptr()));
    if (!out) throw nb::python_error();
    return out;
}

nb::object checked_uuid(nb::handle uuid) {
    if (!only_chars(uuid, "-_"))
        raise_text(PyExc_ValueError,
                   (Text() << "Invalid instance uuid " << nb::repr(uuid)
                           << ": only ASCII letters, digits, '-' and '_' are allowed")
                       .done());
    return plain(uuid);
}

nb::object checked_address(nb::handle dns) {
    if (!only_chars(dns, ".-:"))
        raise_text(PyExc_ValueError,
                   (Text() << "Invalid instance address " << nb::repr(dns)
                           << ": a host name or IP address is expected")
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

nb::object logger_of(nb::handle self) { return self.attr("logger"); }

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
    logger_of(self).attr("debug")((Text() << what << " std_out:" << out.first << " std_err:" << out.second).done());
}

nb::object init(const Args& a) {
    nb::setattr(a[0], "logger", global("get_logger")(global("Log").attr("CORE")));
    nb::setattr(a[0], "core_settings", global("CoreSettings")());
    return none();
}

nb::object get_instance_dir(const Args& a) {
    nb::object root = a[0].attr("core_settings").attr("get_instances_dir")();
    nb::object path = path_join({root, checked_uuid(a[1])});
    if (!truthy(import_attr("os.path", "lexists")(path))) {
        // Owner-only, the instances folder too when it is missing: they hold keys.
        if (!truthy(import_attr("os.path", "lexists")(root))) os("makedirs")(root, "mode"_a = 0700, "exist_ok"_a = true);
        os("mkdir")(path, 0700);
    }
    return path;
}

nb::object in_instance_dir(const Args& a, const char* file) { return join(a[0].attr("get_instance_dir")(a[1]), file); }
nb::object root_ca_path(const Args& a) { return in_instance_dir(a, "srv_rootCA.pem"); }
nb::object app_user_path(const Args& a) { return in_instance_dir(a, "app_user.pem"); }
nb::object key_pair_path(const Args& a) { return in_instance_dir(a, "srv_aws.pem"); }
nb::object ssh_address_windows(const Args& a) { return in_instance_dir(a, "ssh_address.cmd"); }
nb::object ssh_address_other(const Args& a) { return in_instance_dir(a, "ssh_address.sh"); }

nb::object get_certificate_full_paths(const Args& a) {
    nb::handle self = a[0];
    nb::object root_ca = self.attr("_get_srv_root_ca_pem_full_path")(a[1]);
    nb::object app_user = self.attr("_get_app_user_pem_full_path")(a[1]);
    nb::object key_pair = self.attr("_get_key_pair_pem_instance_full_path")(a[1]);
    return nb::make_tuple(root_ca, app_user, key_pair);
}

// Parameters: self, uuid, srv_rootCA_pem, app_user_pem, key_pair_full_path.
nb::object save_certificates(const Args& a) {
    nb::handle self = a[0];
    auto [root_ca, app_user, unused] = unpack<3>(self.attr("get_certificate_full_paths")(a[1]));
    write_text(root_ca, a[2]);
    write_private_text(app_user, a[3]);
    nb::object key_pair = self.attr("_get_key_pair_pem_instance_full_path")(a[1]);
    // Read-only before the rename, so the earlier copy is replaced, never written into.
    write_private(key_pair, 0400, [&](nb::handle tmp) { import_attr("shutil", "copyfile")(a[4], tmp); });
    nb::object helper = global("OSHelper");
    if (truthy(helper.attr("is_windows")())) {
        nb::object build = helper.attr("get_windows_build")();
        int below = PyObject_RichCompareBool(build.ptr(), nb::int_(20000).ptr(), Py_LT);
        if (below < 0) throw nb::python_error();
        if (below) self.attr("_update_pem_perm_for_windows")(key_pair);
    }
    return none();
}

nb::object delete_instance_dir(const Args& a) {
    nb::handle self = a[0], uuid = a[1];
    nb::object folder = self.attr("get_instance_dir")(uuid);
    try {
        if (truthy(global("OSHelper").attr("is_windows")()))
            self.attr("_update_pem_perm_for_windows_remove")(self.attr("_get_key_pair_pem_instance_full_path")(uuid));
        // rmtree never follows a link: a linked folder is left, its target untouched.
        import_attr("shutil", "rmtree")(folder, "ignore_errors"_a = true);
        logger_of(self).attr("debug")((Text() << "Deleted instance directory. instance uuid: " << uuid).done());
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        Handling handling(e);
        logger_of(self).attr("error")((Text() << "Couldn't delete instance directory. instance uuid: " << uuid).done(),
                                      "exc_info"_a = true);
    }
    return none();
}

nb::object get_key_pair_pem_content(const Args& a) {
    nb::object path = a[0].attr("_get_key_pair_pem_instance_full_path")(a[1]);
    if (!path_exists(path)) return none();
    return read_text(path);
}

nb::object update_pem_perm(const Args& a) {
    nb::handle self = a[0], path = a[1];
    log_tool(self, "Windows setup for .pem, step1:", run_tool(nb::list(nb::make_tuple("icacls", path, "/Inheritance:r"))));
    nb::str grant = (Text() << windows_user() << ":(R)").done();
    log_tool(self, "Windows setup for .pem, step2:", run_tool(nb::list(nb::make_tuple("icacls", path, "/Grant:r", grant))));
    return none();
}

nb::object update_pem_perm_remove(const Args& a) {
    nb::handle self = a[0], path = a[1];
    try {
        nb::str grant = (Text() << windows_user() << ":(W)").done();
        log_tool(self, "Windows remove for .pem, step1:",
                 run_tool(nb::list(nb::make_tuple("icacls", path, "/Grant:r", grant))));
        log_tool(self, "Windows remove for .pem, step2:", run_tool(nb::list(nb::make_tuple("attrib", "-r", path))));
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        Handling handling(e);
        logger_of(self).attr("error")((Text() << "Could not change permissions for " << path << ".").done(),
                                      "exc_info"_a = true);
    }
    return none();
}

// Parameters: self, uuid, dns, strict_host_checking, is_local_container.
nb::object save_ssh_connection_file(const Args& a) {
    nb::handle self = a[0], uuid = a[1], dns = a[2];
    bool windows = truthy(global("OSHelper").attr("is_windows")());
    nb::object settings = self.attr("core_settings");
    nb::object proxy = nb::str("");
    if (truthy(settings.attr("proxy_enabled"))) {
        nb::object conf = settings.attr("get_proxy_conf_for_ssh")();
        if (truthy(conf)) proxy = conf;
    }
    nb::str line;
    if (truthy(a[4])) {
        line = (Text() << str(settings.attr("cnt_eng")) << " exec -it norvane /bin/bash").done();
    } else {
        nb::object key_pair = self.attr("_get_key_pair_pem_instance_full_path")(uuid);
        nb::object address = checked_address(dns);
        line = (Text() << "ssh " << (truthy(a[3]) ? "" : "-oStrictHostKeyChecking=no") << " -i \"" << key_pair
                       << "\" ubuntu@" << address << " " << proxy)
                   .done();
    }
    nb::str content = windows ? line : (Text() << "#!/bin/bash\n" << line).done();
    nb::object path = join(self.attr("get_instance_dir")(uuid), windows ? "ssh_connect.cmd" : "ssh_connect.command");
    write_private_text(path, content);
    return path;
}

void define(nb::module_& m) {
    ClassStatement c(m, "InstanceFilesManager");
    c.def("__init__", {req("self")}, {}, &init)
        .def("get_instance_dir", {req("self"), req("uuid")}, {{"uuid", "str"}, {"return", "str"}}, &get_instance_dir)
        .def("get_certificate_full_paths", {req("self"), req("uuid")},
             {{"uuid", "str"}, {"return", "Tuple[str, str, str]"}}, &get_certificate_full_paths)
        .def("save_certificates",
             {req("self"), req("uuid"), req("srv_rootCA_pem"), req("app_user_pem"), req("key_pair_full_path")},
             {{"uuid", "str"}, {"srv_rootCA_pem", "str"}, {"app_user_pem", "str"}, {"key_pair_full_path", "str"}},
             &save_certificates)
        .def("delete_instance_dir", {req("self"), req("uuid")}, {{"uuid", "str"}}, &delete_instance_dir)
        .def("get_key_pair_pem_content", {req("self"), req("uuid")}, {{"uuid", "str"}, {"return", "Optional[str]"}},
             &get_key_pair_pem_content)
        .def("_get_srv_root_ca_pem_full_path", {req("self"), req("uuid")}, {{"uuid", "str"}, {"return", "str"}},
             &root_ca_path)
        .def("_get_app_user_pem_full_path", {req("self"), req("uuid")}, {{"uuid", "str"}, {"return", "str"}},
             &app_user_path)
        .def("_get_key_pair_pem_instance_full_path", {req("self"), req("uuid")}, {{"uuid", "str"}, {"return", "str"}},
             &key_pair_path)
        .def("_update_pem_perm_for_windows", {req("self"), req("key_pair_pem_instance_full_path")},
             {{"key_pair_pem_instance_full_path", "str"}}, &update_pem_perm)
        .def("_update_pem_perm_for_windows_remove", {req("self"), req("key_pair_pem_instance_full_path")},
             {{"key_pair_pem_instance_full_path", "str"}}, &update_pem_perm_remove)
        .def("save_ssh_connection_file",
             {req("self"), req("uuid"), req("dns"), opt("strict_host_checking", nb::bool_(false)),
              opt("is_local_container", nb::bool_(false))},
             {{"uuid", "str"}, {"dns", "str"}, {"strict_host_checking", "bool"}, {"is_local_container", "bool"},
              {"return", "str"}},
             &save_ssh_connection_file)
        .def("_get_ssh_address_full_path_on_windows", {req("self"), req("uuid")}, {{"uuid", "str"}, {"return", "str"}},
             &ssh_address_windows)
        .def("_get_ssh_address_full_path_on_non_windows", {req("self"), req("uuid")},
             {{"uuid", "str"}, {"return", "str"}}, &ssh_address_other);
    c.bind();
}

}  // namespace

}  // namespace nvx::instance_files_desk

NVX_MODULE(instance_files_desk, m) {
    nvx::instance_files_desk::Module = m;
    nvx::from_import(m, "norvanecore.core_settings", {"CoreSettings"});
    nvx::from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});
    nvx::from_import(m, "norvanecore.util", {"OSHelper"});
    nvx::instance_files_desk::define(m);
}
