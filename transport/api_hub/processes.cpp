// Worker processes: creation through process 0, the pool of spare processes
// (taken first, refilled on a thread after every pooled call), and kills of
// one or several processes, at once or on a thread. Threads are plain
// threading.Threads (a target and its arguments, no name, no daemon flag),
// neither kept nor joined.
#include "api_hub.hpp"

namespace nvx::api_hub {

namespace {

// threading.Thread(target=..., args=[...]).start()
void start_thread(nb::object target, nb::list args) {
    // Thread calls the target with the list's items as positional arguments, so callers must
    // append them in the order of the target's parameters.
    nb::object thread = global("threading").attr("Thread")("target"_a = target, "args"_a = args);
    thread.attr("start")();
}

// A copy of a list of ids (any iterable), so removing from the record's own
// list never disturbs the walk when the caller passed that very list.
nb::list snapshot(nb::handle ids) {
    // PySequence_List gives a new reference, or null with a Python error set, for instance when
    // ids is not iterable. The steal below takes over that one reference without adding another.
    PyObject* copy = PySequence_List(ids.ptr());
    if (!copy) throw nb::python_error();
    return nb::steal<nb::list>(copy);
}

}  // namespace

// Returns as soon as the thread is started. The thread works on the caller's own node object, not
// a copy, so the new process id later shows up in that object's process_id_list.
NVX_DEF(add_to_process_pool, "", (self), (node, "CloudMachine")) {
    nb::list args;
    args.append(node);
    start_thread(self.attr("_add_to_process_pool_async"), args);
    return nb::none();
}

// Body of the refill thread. Nobody joins it, so its outcome goes either into the pool or into the
// log: an error result and an ordinary exception are both logged, and other exceptions go on out.
NVX_DEF(add_to_process_pool_async, "", (self), (node, "CloudMachine")) {
    try {
        auto [client, process_id, result] = unpack<3>(self.attr("_create_process")("node"_a = node));
        (void)process_id;
        if (truthy(result.attr("success"))) {
            // By now _create_process has already put the new id into node.process_id_list, so a
            // spare process is listed on its worker before anyone takes it.
            self.attr("cloud_manager").attr("add_to_webs_gateway_pool")(client);
        } else {
            Logger::of(self).error((Text()
                                    << "Could not create process for process pool. " << result.attr("msg") << "\n"
                                    << result.attr("details"))
                                       .done());
        }
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        Handling handling(e);
        Logger::of(self).error("Could not create process", exc_info_handled());
    }
    return nb::none();
}

// Asks process 0 of the worker for a new process and builds a client for it. A refused request
// comes back as (None, None, result), while an ordinary exception on the way becomes a SystemError
// with the first one as its cause, so callers must be ready for both.
NVX_DEF(private_create_process, "Tuple[Optional[WebSocketClient], Optional[int], OPResult]", (self),
        (node, "CloudMachine")) {
    try {
        nb::object first = self.attr("api_get_webs_gateway")("node"_a = node, "process_id"_a = 0);
        nb::object reply = first.attr("api_get_response")(global("CreateProcessRequest")());
        // Lets go of the client for process 0 once the reply is in, before the client for the new
        // process is made.
        first.reset();
        nb::object result = reply.attr("op_result");
        check(!result.is_none());
        if (!truthy(result.attr("success"))) return nb::make_tuple(nb::none(), nb::none(), result);
        nb::object process_id = reply.attr("process_id");
        // A worker that does not report the OS pid leaves the field out (or empty).
        nb::object os_pid = getattr_or(reply, "os_pid", nb::none());
        // The same -1 that api_get_webs_gateway has as its default for os_pid.
        if (os_pid.is_none()) os_pid = nb::int_(-1);
        nb::object client =
            self.attr("api_get_webs_gateway")("node"_a = node, "process_id"_a = process_id, "os_pid"_a = os_pid);
        // Comes after the client is built, so an exception while building it leaves the list as it
        // was.
        node.attr("process_id_list").attr("append")(process_id);
        return nb::make_tuple(client, process_id, success());
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        raise_from(PyExc_SystemError, "Could not create Node worker", e.value());
    }
}

NVX_DEF(create_process, "Tuple[Optional[WebSocketClient], Optional[int], OPResult]", (self), (node, "CloudMachine"),
        (pool, "", true)) {
    // With pool false the spare processes are neither used nor refilled.
    const bool pooling = truthy(pool);
    nb::object client = nb::none(), process_id = nb::none(), result;
    // Spare clients are looked up by the worker's uuid, and None means that a fresh process must
    // be made.
    if (pooling) client = self.attr("cloud_manager").attr("get_from_webs_gateway_pool")(node.attr("uuid"));
    bool pooled = !client.is_none();
    if (pooled) {
        process_id = client.attr("process_id");
        result = success();
    } else {
        auto [fresh, fresh_id, fresh_result] = unpack<3>(self.attr("_create_process")("node"_a = node));
        client = fresh;
        process_id = fresh_id;
        result = fresh_result;
    }
    // Starts one refill per pooled call, whether or not a spare was found. With one spare, the
    // call takes it and the thread adds one, so the pool is back at one; with none, the caller
    // gets a fresh process and the pool grows to one. An exception from _create_process above
    // skips the refill.
    if (pooling) self.attr("_add_to_process_pool")(node);
    Logger::of(self).debug(
        (Text() << "Client is returning process: " << process_id << " " << (pooled ? "(from client pool)" : "(fresh)"))
            .done());
    return nb::make_tuple(client, process_id, result);
}

// In the asynchronous form, success says only that the thread was started. The result of the kill
// itself is dropped.
NVX_DEF(kill_process, "OPResult", (self), (node, "CloudMachine"), (process_id, "int"), (kill_async, "", true),
        (process_uuid, "Optional[str]", nvx::none_value)) {
    if (truthy(kill_async)) {
        nb::list args;
        args.append(node);
        args.append(process_id);
        args.append(process_uuid);
        start_thread(self.attr("_kill_process_sync"), args);
        return success();
    }
    // Both forms send the same request: the uuid goes with the synchronous kill too.
    return self.attr("_kill_process_sync")("node"_a = node, "process_id"_a = process_id,
                                           "process_uuid"_a = process_uuid);
}

NVX_DEF(set_node, "", (self), (node, "CloudMachine")) {
    self.attr("cloud_manager").attr("set_node")(node);
    return nb::none();
}

// The request goes to the very process that is to end, unlike _kill_processes_sync, which sends
// its list to process 0. The node record changes only after the worker reports success.
NVX_DEF(kill_process_sync, "OPResult", (self), (node, "CloudMachine"), (process_id, "int"),
        (process_uuid, "Optional[str]", nvx::none_value)) {
    nb::object client = self.attr("api_get_webs_gateway")("node"_a = node, "process_id"_a = process_id);
    nb::object result = client.attr("api_get_op_result")(
        global("KillProcessRequest")("process_id"_a = process_id, "process_uuid"_a = process_uuid));
    if (truthy(result.attr("success"))) {
        nb::object ids = node.attr("process_id_list");
        // A list's remove raises ValueError for an id it does not hold, so an id already gone is
        // passed over, and the record is then not stored again.
        if (contains(ids, process_id)) {
            ids.attr("remove")(process_id);
            self.attr("set_node")(node);
        }
    }
    return result;
}

NVX_DEF(kill_processes, "OPResult", (self), (node, "CloudMachine"), (process_id_list, "List[int]"),
        (kill_async, "", true)) {
    if (truthy(kill_async)) {
        nb::list args;
        args.append(node);
        // The thread gets the caller's own list, so the caller must leave it unchanged until the
        // kill is done.
        args.append(process_id_list);
        start_thread(self.attr("_kill_processes_sync"), args);
        return success();
    }
    return self.attr("_kill_processes_sync")("node"_a = node, "process_id_list"_a = process_id_list);
}

NVX_DEF(kill_processes_sync, "OPResult", (self), (node, "CloudMachine"), (process_id_list, "List[int]")) {
    nb::object client = self.attr("api_get_webs_gateway")("node"_a = node, "process_id"_a = 0);
    nb::object result =
        client.attr("api_get_op_result")(global("KillProcessesRequest")("process_id_list"_a = process_id_list));
    if (truthy(result.attr("success"))) {
        nb::object ids = node.attr("process_id_list");
        // The test before each removal also copes with repeated and unknown ids: with [1, 2, 3] on
        // the record and [2, 3, 3, 9] to kill, [1] is left.
        for (nb::handle process_id : snapshot(process_id_list))
            if (contains(ids, process_id)) ids.attr("remove")(process_id);
        // Runs once after the whole walk, even when no id was removed.
        self.attr("set_node")(node);
    }
    return result;
}

}  // namespace nvx::api_hub
