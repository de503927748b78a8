// A bridge's construction with its ssh command line, running the ssh child, connecting and disconnecting.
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
    nb::object os = global("os");
    try {
        os.attr("killpg")(proc.attr("pid"), global("signal").attr("SIGKILL"));
    } catch (nb::python_error& e) {
        // The group ended in between.
        if (!e.matches(PyExc_ProcessLookupError)) throw;
    }
}

nb::object bridge_init(const Args&) { raise(PyExc_NotImplementedError, "bridge_init"); }

nb::object bridge_del(const Args&) { raise(PyExc_NotImplementedError, "bridge_del"); }

nb::object connect_worker(const Args&) { raise(PyExc_NotImplementedError, "connect_worker"); }

nb::object connect(const Args&) { raise(PyExc_NotImplementedError, "connect"); }

nb::object disconnect(const Args&) { raise(PyExc_NotImplementedError, "disconnect"); }

}  // namespace nvx::tcp_bridge
