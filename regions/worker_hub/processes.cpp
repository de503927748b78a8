// The worker's list of worksheet processes: opened by load, ended by the
// processes themselves. A live process's kill calls remove_proc_from_cache,
// which replaces the list as a whole, so the kill loops walk a snapshot.
#include "worker_hub.hpp"

namespace nvx::worker_hub {

namespace {

nb::object processes(nb::handle self) { return self.attr("_Worker__proc_list"); }

}  // namespace

nb::object load(const Args& a) {
    nb::handle self = a[0];
    ensure_not_terminated(self);
    nb::object proc = global("Process")("node"_a = node_of(self), "worker"_a = self);
    proc.attr("load")("conn_conf"_a = a[1], "engine"_a = a[2]);
    processes(self).attr("append")(proc);
    return proc;
}

nb::object proc_list(const Args& a) { return import_attr("copy", "copy")(processes(a[0])); }

nb::object remove_proc_from_cache(const Args& a) {
    nb::handle self = a[0];
    nb::object kept = import_attr("norvanecore.util", "NvxList")();
    nb::object current = processes(self);
    for (nb::handle proc : current)
        if (!equals(proc.attr("proc_id"), a[1])) kept.attr("append")(proc);
    self.attr("_Worker__proc_list") = kept;
    return nb::none();
}

nb::object kill_proc(const Args& a) {
    nb::handle self = a[0];
    ensure_not_terminated(self);
    nb::object snapshot = self.attr("proc_list");
    for (nb::handle proc : snapshot) {
        if (equals(proc.attr("proc_id"), a[1])) {
            proc.attr("kill")();
            return nb::none();
        }
    }
    info(self, (Text() << "Could not locate process id: " << a[1]).done());
    return nb::none();
}

nb::object kill_all_procs(const Args& a) {
    nb::handle self = a[0];
    ensure_not_terminated(self);
    bool any = false;
    nb::object snapshot = self.attr("proc_list");
    for (nb::handle proc : snapshot) {
        proc.attr("kill")();
        any = true;
    }
    info(self, any ? "Killed all processes" : "No process found");
    return nb::none();
}

}  // namespace nvx::worker_hub
