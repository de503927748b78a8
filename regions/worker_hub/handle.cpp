// The worker handle: its fields, the machine's figures, how it lists itself,
// whether it is terminating, its termination (also as a context manager) and
// the handle of the worker the code itself runs on.
#include "worker_hub.hpp"

#include "nvx/listing.hpp"

namespace nvx::worker_hub {

namespace {

const char* const kHeader = "name,type,total_mem_gb,cpu,gpu,instance_id,status";

// A figure of the assigned machine, None while none is assigned.
template <class Read>
nb::object figure(nb::handle self, Read read) {
    nb::object node = node_of(self);
    if (node.is_none()) return nb::none();
    return read(node);
}

void set_terminated(nb::handle self, bool value) { self.attr("_Worker__terminated") = nb::bool_(value); }

}  // namespace

void ensure_not_terminated(nb::handle self) {
    if (truthy(self.attr("terminating")))
        raise(PyExc_ConnectionError, "This worker is terminated. Please create a new worker.");
}

NVX_DEF(worker_init, "", (self), (region, "Region")) {
    self.attr("region") = region;
    self.attr("_node") = nb::none();
    self.attr("_Worker__proc_list") = import_attr("norvanecore.util", "NvxList")();
    self.attr("active_node_config_dict") = nb::none();
    self.attr("create_model_response") = nb::none();
    self.attr("async_op_issue_list") = nb::list();
    self.attr("async_op_issue_history_list") = nb::list();
    set_terminated(self, false);
    return nb::none();
}

NVX_DEF(enter_block, "", (self)) { return nb::borrow(self); }

// Returns None, so the block's own exception always goes on.
NVX_DEF(exit_block, "", (self), (args, "", nvx::star)) {
    self.attr("terminate")();
    return nb::none();
}

NVX_DEF(get_csv_header, "", (self)) { return nb::str(kHeader); }

NVX_DEF(to_str, "", (self)) {
    return listing::line({{self.attr("name")},
                          {self.attr("type")},
                          {self.attr("total_mem_gb")},
                          {self.attr("cpu")},
                          {self.attr("gpu")},
                          {self.attr("instance_id")},
                          {self.attr("status")}});
}

NVX_DEF(node_instance_id, "", (self)) {
    return figure(self, [](nb::handle n) { return n.attr("instance_id"); });
}
NVX_DEF(node_name, "", (self)) {
    return figure(self, [](nb::handle n) { return n.attr("name"); });
}
NVX_DEF(node_type, "", (self)) {
    return figure(self, [](nb::handle n) { return n.attr("instance_type_def").attr("instance_type"); });
}
NVX_DEF(node_total_mem_gb, "", (self)) {
    return figure(self, [](nb::handle n) { return n.attr("total_mem_gb"); });
}
NVX_DEF(node_cpu, "", (self)) {
    return figure(self, [](nb::handle n) { return n.attr("cpu_cores"); });
}
NVX_DEF(node_gpu, "", (self)) {
    return figure(self, [](nb::handle n) { return n.attr("gpu_cores"); });
}
NVX_DEF(node_status, "", (self)) {
    return figure(self, [](nb::handle n) -> nb::object { return str(n.attr("state")); });
}

NVX_DEF(terminating, "", (self)) {
    nb::object node = node_of(self);
    check(!node.is_none(), "No Node");
    if (truthy(self.attr("_Worker__terminated"))) return nb::bool_(true);
    nb::object state = node.attr("state");
    nb::object states = global("NodeState");
    return nb::bool_(equals(state, states.attr("SHUTTING_DOWN")) || equals(state, states.attr("TERMINATED")));
}

NVX_DEF(to_repr, "", (self)) { return listing::representation(self, "Worker"); }

NVX_DEF(assign_node, "", (self), (node, "CloudMachine")) {
    self.attr("_node") = node;
    return nb::none();
}

NVX_DEF(local_worker_factory, "", (k8s_region, "K8sRegion"), (region, "Region")) {
    if (!truthy(global("core_scope_glbl").attr("is_worker")))
        raise(PyExc_SystemError,
              "Your code is not running on a Norvane AI Worker. Please run on a Worker, or create and connect to a "
              "remote Worker.");
    nb::object worker = global("Worker")(region);
    worker.attr("assign_node")(global("LocalCloudMachine")("region"_a = k8s_region));
    return worker;
}

NVX_DEF(terminate, "", (self)) {
    check_that([&] { return !node_of(self).is_none(); }, "No None");
    nb::object worker_name = self.attr("name");
    check_that([&] { return truthy(worker_name); }, "Could not locate worker name");
    if (truthy(self.attr("terminating"))) {
        Logger::of(self).info((Text() << "Already terminated " << worker_name << ".").done());
        return nb::none();
    }
    // Set together with the test above, before anything that can let another
    // thread in (the log's stream write): a second terminate meanwhile, and a
    // guard while the hub is called, already see the handle as terminating. A
    // failing log resets it like any failure below.
    set_terminated(self, true);
    try {
        Logger::of(self).info((Text() << "Terminating " << worker_name << ".").done());
        nb::object node = node_of(self);
        if (truthy(node.attr("is_local_container"))) {
            Logger::of(self).info("Skipping to terminate local Norvane AI Worker service. \n"
                                  "Note: current code is running on the Worker asked to be terminated.");
            return nb::none();
        }
        nb::object result =
            global("api_hub_glbl")
                .attr("terminate_node")("region"_a = node.attr("region"), "auth"_a = nb::none(),
                                        "instance_id"_a = node.attr("instance_id"), "stop_reason"_a = "sdk_requested");
        // A refused termination leaves the machine running: the handle stays
        // live and cached. A warning (no such machine) still ends the handle.
        if (truthy(result.attr("error")))
            raise_text(PyExc_RuntimeError,
                       (Text() << "Could not terminate " << worker_name << ". " << result.attr("msgs")).done());
        self.attr("region").attr("remove_worker_from_cache")(self.attr("name"));
        Logger::of(self).info((Text() << node.attr("name") << " is terminated.").done());
    } catch (...) {
        // Of any kind: the handle is back to what it was, the error goes on unchanged.
        set_terminated(self, false);
        throw;
    }
    return nb::none();
}

}  // namespace nvx::worker_hub
