// The worker's list of worksheet processes: opened by load, ended by the
// processes themselves. A live process's kill calls remove_proc_from_cache,
// which replaces the list as a whole, so the kill loops walk a snapshot.
#include "worker_hub.hpp"

namespace nvx::worker_hub {

namespace {

nb::object processes(nb::handle self) { return self.attr("_Worker__proc_list"); }

}  // namespace

NVX_DEF(load, "Process", (self), (conn_conf, "dict | str | ConnConf"), (engine, "", "AUTO")) {
    ensure_not_terminated(self);
    nb::object proc = global("Process")("node"_a = node_of(self), "worker"_a = self);
    proc.attr("load")("conn_conf"_a = conn_conf, "engine"_a = engine);
    processes(self).attr("append")(proc);
    return proc;
}

NVX_DEF(proc_list, "list[Process]", (self)) { return import_attr("copy", "copy")(processes(self)); }

NVX_DEF(remove_proc_from_cache, "", (self), (proc_id, "int")) {
    nb::object kept = import_attr("norvanecore.util", "NvxList")();
    nb::object current = processes(self);
    for (nb::handle proc : current)
        if (!equals(proc.attr("proc_id"), proc_id)) kept.attr("append")(proc);
    self.attr("_Worker__proc_list") = kept;
    return nb::none();
}

NVX_DEF(kill_proc, "", (self), (proc_id, "int")) {
    ensure_not_terminated(self);
    nb::object snapshot = self.attr("proc_list");
    for (nb::handle proc : snapshot) {
        if (equals(proc.attr("proc_id"), proc_id)) {
            proc.attr("kill")();
            return nb::none();
        }
    }
    Logger::of(self).info((Text() << "Could not locate process id: " << proc_id).done());
    return nb::none();
}

NVX_DEF(kill_all_procs, "", (self)) {
    ensure_not_terminated(self);
    bool any = false;
    nb::object snapshot = self.attr("proc_list");
    for (nb::handle proc : snapshot) {
        proc.attr("kill")();
        any = true;
    }
    Logger::of(self).info(any ? "Killed all processes" : "No process found");
    return nb::none();
}

}  // namespace nvx::worker_hub
