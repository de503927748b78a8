// The worker's tasks: a task file started on the worker over a process of the
// API hub, and its state polled every 3 seconds through a process of its own,
// which is killed in the background on every way out.
#include "worker_hub.hpp"

namespace nvx::worker_hub {

namespace {

nb::object hub() { return global("api_hub_glbl"); }
nb::object api_def(const char* name) { return import_attr("norvanecore.api_def", name); }

// raise type(message): the message is the exception's only argument, whatever it is.
[[noreturn]] void raise_with(PyObject* type, nb::handle message) {
    nb::object exc = nb::handle(type)(message);
    PyErr_SetObject(type, exc.ptr());
    throw nb::python_error();
}

// "<success> : <msgs>", the line logged after each exchange.
nb::str outcome(const char* prefix, nb::handle result) {
    return (Text() << prefix << result.attr("success") << " : " << result.attr("msgs")).done();
}

nb::object task_state(const char* member) { return api_def("TaskState").attr(member); }

// The poll's process, ended whatever the outcome: the hub kills it in the background.
void kill_polling_process(nb::handle self, nb::handle gateway) {
    nb::object node = node_of(self);
    nb::object process_id = gateway.attr("process_id");
    hub().attr("kill_process")("node"_a = node, "process_id"_a = process_id);
    Logger::of(self).debug((Text() << "Killed process with id: " << process_id << " os_pid: " << gateway.attr("os_pid")
                                   << " on worker: " << node.attr("name")
                                   << " worker instance_id: " << node.attr("instance_id"))
                               .done());
}

// Polls until the task leaves RUNNING: true for SUCCESS, false for ERROR.
bool poll(nb::handle self, nb::handle task_uuid, nb::handle gateway) {
    nb::object reply;
    while (true) {
        Logger::of(self).debug("Sleeping for 3 secs...");
        global("time").attr("sleep")(3);
        check_signals();
        Logger::of(self).debug("Continuing to check task state...");
        nb::object request = api_def("CheckTaskStateRequest")("task_uuid"_a = task_uuid);
        reply = hub().attr("get_response")("request"_a = request, "webs_gateway"_a = gateway);
        check_that([&] { return is_instance(reply, api_def("CheckTaskStateResponse")); });
        nb::object result = reply.attr("op_result");
        check(!result.is_none(), "No Op result received");
        Logger::of(self).debug(outcome("check_task_state op_result: ", result));
        if (!truthy(result.attr("success")))
            raise_text(PyExc_RuntimeError, (Text() << "Check Task State Failed. msgs: " << result.attr("msgs")).done());
        nb::object state = reply.attr("task_state");
        if (equals(state, task_state("UNKNOWN")))
            raise_text(PyExc_RuntimeError, (Text() << "Task with uuid: " << task_uuid << " not found").done());
        if (!equals(state, task_state("RUNNING"))) break;
    }
    nb::object state = reply.attr("task_state");
    if (equals(state, task_state("SUCCESS"))) return true;
    if (equals(state, task_state("ERROR"))) return false;
    raise_text(PyExc_RuntimeError,
               (Text() << "Task with uuid: " << task_uuid << " state is unknown : " << state).done());
}

}  // namespace

NVX_DEF(create_webs_gateway, "", (node)) {
    auto [gateway, process_id, result] = unpack<3>(hub().attr("create_process")(node));
    (void)process_id;
    if (truthy(result.attr("error"))) raise_with(PyExc_ConnectionError, result.attr("msg"));
    if (gateway.is_none()) raise(PyExc_ConnectionError, "Could not create connection. (webs_gateway)");
    return gateway;
}

NVX_DEF(run_task, "", (self), (task_file_path)) {
    ensure_not_terminated(self);
    nb::object gateway = self.attr("_create_webs_gateway")(node_of(self));
    nb::object task_uuid = str(global("uuid").attr("uuid4")());
    nb::object request = api_def("RunTaskRequest")("task_uuid"_a = task_uuid, "task_file_path"_a = task_file_path);
    nb::object result = hub().attr("get_op_result")("request"_a = request, "webs_gateway"_a = gateway);
    Logger::of(self).debug(outcome("run_task op_result: ", result));
    if (truthy(result.attr("success"))) return task_uuid;
    // The process that carried the start stays as it is: the task may still be running on it.
    raise_text(PyExc_RuntimeError, (Text() << "Run Task Failed. msgs: " << result.attr("msgs")).done());
}

NVX_DEF(check_task, "", (self), (task_uuid)) {
    nb::object gateway = nb::none();
    bool done;
    try {
        check_that([&] { return !node_of(self).is_none(); }, "No Node");
        gateway = self.attr("_create_webs_gateway")(node_of(self));
        done = poll(self, task_uuid, gateway);
    } catch (nb::python_error& e) {
        // Also on an interrupt; a failing clean-up takes the place of the error, as `finally` does.
        if (!gateway.is_none()) {
            Handling handling(e);
            kill_polling_process(self, gateway);
        }
        throw;
    } catch (...) {
        if (!gateway.is_none()) kill_polling_process(self, gateway);
        throw;
    }
    kill_polling_process(self, gateway);
    return nb::bool_(done);
}

}  // namespace nvx::worker_hub
