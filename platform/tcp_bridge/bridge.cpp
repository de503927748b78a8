// A bridge's construction with its ssh command line, running the ssh child,
// connecting and disconnecting, and the helpers the keep-alive loop shares.
#include "tcp_bridge.hpp"

namespace nvx::tcp_bridge {

void start_thread(nb::handle target, nb::handle args) {
    nb::dict kw;
    kw["target"] = target;
    if (args.is_valid()) kw["args"] = args;
    kw["daemon"] = nb::bool_(false);
    global("threading").attr("Thread")(**kw).attr("start")();
}

void kill_child(nb::handle proc) {
    // poll() is None only while the shell has not been reaped, so its process
    // group cannot belong to anyone else yet.
    if (!proc.attr("poll")().is_none()) return;
    try {
        global("os").attr("killpg")(proc.attr("pid"), global("signal").attr("SIGKILL"));
    } catch (nb::python_error& e) {
        // The group ended in between.
        if (!e.matches(PyExc_ProcessLookupError)) throw;
    }
}

namespace {

bool ascii_alnum(Py_UCS4 ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}

// The command line runs through the shell: only a host name (or address) of
// host-name characters, not starting with "-", may go after "ubuntu@".
bool usable_host(nb::handle host) {
    if (!PyUnicode_Check(host.ptr())) return false;
    Py_ssize_t n = PyUnicode_GetLength(host.ptr());
    if (n == 0 || n > 253 || !ascii_alnum(PyUnicode_ReadChar(host.ptr(), 0))) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_ReadChar(host.ptr(), i);
        if (!ascii_alnum(ch) && ch != '.' && ch != '-' && ch != '_') return false;
    }
    return true;
}

// The key path stands in double quotes: nothing that ends the quotes, expands
// inside them or ends the line may be in it. A trailing backslash would quote
// the closing double quote.
bool usable_key_path(nb::handle path) {
    if (!PyUnicode_Check(path.ptr())) return false;
    Py_ssize_t n = PyUnicode_GetLength(path.ptr());
    if (n == 0) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 ch = PyUnicode_ReadChar(path.ptr(), i);
        if (ch == '"' || ch == '$' || ch == '`' || ch == '\n' || ch == '\r' || ch == 0) return false;
    }
    return PyUnicode_ReadChar(path.ptr(), n - 1) != '\\';
}

bool usable_port(nb::handle port) {
    if (!PyLong_Check(port.ptr()) || PyBool_Check(port.ptr())) return false;
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(port.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    return overflow == 0 && value >= 1 && value <= 65535;
}

// What goes into the line is what was checked: the characters of a text and
// the value of an integer, not what a subclass's __str__ or __int__ makes of them.
nb::object checked_text(nb::handle text) {
    PyObject* copy = PyUnicode_Substring(text.ptr(), 0, PyUnicode_GetLength(text.ptr()));
    if (!copy) throw nb::python_error();
    return nb::steal(copy);
}

nb::object checked_int(nb::handle value) {
    PyObject* exact = PyNumber_Index(value.ptr());
    if (!exact) throw nb::python_error();
    return nb::steal(exact);
}

[[noreturn]] void refuse(const char* what, nb::handle value) {
    raise_text(PyExc_ValueError,
               (Text() << "Refusing " << what << " for the ssh command line: " << nb::repr(value)).done());
}

// The logged form of the command line: the configured proxy password, as it
// is and URL-quoted, is masked wherever it appears.
nb::object masked(nb::handle settings, nb::handle line) {
    nb::object password = settings.attr("network__proxy_pwd");
    if (!is_nonempty_text(password)) return nb::borrow(line);
    nb::object out = line.attr("replace")(password, "****");
    nb::object quoted = import_attr("urllib.parse", "quote")(password, "safe"_a = "");
    return out.attr("replace")(quoted, "****");
}

nb::object decoded(nb::handle output) { return output.attr("decode")("utf-8", "replace"); }

}  // namespace

NVX_DEF(bridge_init, "", (self), (svc_name, "str"), (instance_id, "str"), (host_dns, "str"), (key_path, "str"),
        (remote_port, "int"), (local_port, "int"), (keep_alive, "bool", true), (open_browser, "bool", false),
        (compress, "", true)) {
    // First, so that the destructor of a refused bridge finds nothing to kill.
    self.attr("ssh_proc") = nb::none();
    if (!usable_host(host_dns)) refuse("the host name", host_dns);
    if (!usable_key_path(key_path)) refuse("the key path", key_path);
    if (!usable_port(remote_port)) refuse("the remote port", remote_port);
    if (!usable_port(local_port)) refuse("the local port", local_port);

    self.attr("svc_name") = svc_name;
    self.attr("instance_id") = instance_id;
    self.attr("host_dns") = host_dns;
    self.attr("key_path") = key_path;
    self.attr("remote_port") = remote_port;
    self.attr("local_port") = local_port;
    self.attr("keep_alive") = keep_alive;
    self.attr("keep_alive_thread_working") = nb::bool_(false);
    self.attr("open_browser") = open_browser;

    nb::object settings = self.attr("core_settings");
    nb::object proxy_option = nb::str("");
    if (truthy(settings.attr("proxy_enabled"))) {
        nb::object conf = settings.attr("get_proxy_conf_for_ssh")();
        if (!conf.is_none()) proxy_option = conf;
    }
    nb::str command = (Text() << "ssh -N " << (truthy(compress) ? "-C" : "") << " -L " << checked_int(local_port)
                              << ":localhost:" << checked_int(remote_port) << " ubuntu@"
                              << checked_text(host_dns)
                              // Host keys are checked; a new one is accepted and recorded, a changed one refused.
                              << " -o StrictHostKeyChecking=accept-new -i \"" << checked_text(key_path) << "\"   "
                              << proxy_option << " ")
                          .done();
    self.attr("ssh_conn_str") = command;
    Logger::of(self).debug((Text() << "Opening SStunnel using command:" << masked(settings, command)).done());

    self.attr("is_http_connection") = nb::none();
    self.attr("healthy_connection") = nb::none();
    self.attr("start_disconnect") = nb::bool_(false);
    self.attr("std_out") = nb::bytes("", 0);
    self.attr("std_err") = nb::bytes("", 0);
    return nb::none();
}

NVX_DEF(bridge_del, "", (self)) {
    or_else_with([&] { self.attr("disconnect")(); }, [](nb::python_error&) {});
    return nb::none();
}

NVX_DEF(connect_worker, "", (self)) {
    // A disconnect wins over a child start: nothing starts again until the
    // next connect() (which clears the flag).
    if (truthy(self.attr("start_disconnect"))) return nb::none();
    Logger::of(self).debug("Connecting to TCP bridge");
    nb::object subprocess = global("subprocess");
    // A session of its own: killing its process group ends ssh, not only the shell.
    nb::object proc =
        subprocess.attr("Popen")(self.attr("ssh_conn_str"), "shell"_a = true, "stdout"_a = subprocess.attr("PIPE"),
                                 "stderr"_a = subprocess.attr("PIPE"), "start_new_session"_a = true);
    nb::object previous = self.attr("ssh_proc");
    self.attr("ssh_proc") = proc;
    // One child per bridge: a child still running when another is stored
    // (started for a connect() that a disconnect and a new connect() came
    // after) could no longer be reached by disconnect.
    if (!previous.is_none() && !previous.is(proc)) kill_child(previous);
    // A disconnect that came while the child was being started found the
    // previous child (or none): this one is ended here.
    if (truthy(self.attr("start_disconnect"))) kill_child(proc);
    auto [out, err] = unpack<2>(proc.attr("communicate")());
    self.attr("std_out") = out;
    self.attr("std_err") = err;
    Logger::of(self).debug(
        (Text() << "Stopped TCP bridge. std_out:" << decoded(out) << " std_err:" << decoded(err)).done());
    return nb::none();
}

NVX_DEF(connect, "", (self)) {
    self.attr("start_disconnect") = nb::bool_(false);
    start_thread(self.attr("_connect_worker"));
    if (truthy(self.attr("keep_alive")) && !truthy(self.attr("keep_alive_thread_working"))) {
        Logger::of(self).debug("Keeping tcp bridge alive");
        start_thread(self.attr("_keep_alive_async"));
    }
    if (truthy(self.attr("open_browser")))
        global("webbrowser")
            .attr("open")((Text() << "http://localhost:" << self.attr("local_port") << "/").done(), "new"_a = 2);
    return nb::none();
}

NVX_DEF(disconnect, "", (self)) {
    try {
        self.attr("start_disconnect") = nb::bool_(true);
        nb::object proc = self.attr("ssh_proc");
        if (!proc.is_none()) kill_child(proc);
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        Handling handling(e);
        Logger::of(self).debug("Could not disconnect tcp bridge", exc_info_handled());
    }
    return nb::none();
}

}  // namespace nvx::tcp_bridge
