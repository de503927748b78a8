// WebsGatewayManager: one reusable worker process for one worker. A full
// worker gets nothing; a held client is handed out again only when it has
// connected and closed again (its last request finished with the default
// close); otherwise its process is killed and a new one taken.
#include "api_hub.hpp"

namespace nvx::api_hub {

namespace {

// Keeps one client for a worker in self._webs_gateway and decides on each request whether to reuse
// or replace it. gm_get_webs_gateway prepares the refusal texts and runs obtain under a guard, so
// failures there come back as a pair of None and an error OPResult. obtain asks is_full first,
// then looks at the held client, and only then has the hub create a process. The two delete
// methods share kill_held, and all state between calls lives in attributes of self.
constexpr const char* details_text =
    "One of the following can help: \n- Close unused worksheets\n- Cancel active connections in Explore tab\n"
    "- Restart the app\n- Create a new Worker\n- Use larger Workers with more capacity";

nb::object hub() { return global("api_hub_glbl"); }

nb::object class_name_of(nb::handle self) { return self.attr("__class__").attr("__name__"); }

// free_process_count <= 0; any failure of the test is logged and counts as free capacity.
bool is_full(nb::handle self, nb::handle node) {
    try {
        nb::object free = node.attr("free_process_count");
        // A count of None means no limit is known, so the worker is treated as having room.
        // Otherwise 0 or -1 is full and 1 is not.
        if (free.is_none()) return false;
        nb::object full = checked(PyObject_RichCompare(free.ptr(), nb::int_(0).ptr(), Py_LE));
        return truthy(full);
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        Handling handling(e);
        Logger::of(self).error("Could not check for free processes", exc_info_handled());
        return false;
    }
}

nb::object obtain(nb::handle self, nb::handle msg, nb::handle details) {
    nb::object node = self.attr("node");
    nb::object OPResult = global("OPResult");
    // Capacity is tested before the held client, so a worker with 0 free processes is refused even
    // when an idle client could be reused.
    if (is_full(self, node))
        return nb::make_tuple(nb::none(), OPResult("error"_a = true, "msg"_a = msg, "details"_a = details));

    nb::object held = self.attr("_webs_gateway");
    if (!held.is_none()) {
        nb::object webs = held.attr("webs");
        // A client whose webs is None has not opened a connection, so it is not reusable and goes
        // to the kill below, as does one still connected.
        if (!webs.is_none() && !truthy(webs.attr("connected"))) {
            Logger::of(self).debug((Text() << "Using existing process for Worker: " << node.attr("instance_id")
                                           << " - process id: " << held.attr("process_id")
                                           << " - class: " << class_name_of(self))
                                       .done());
            return nb::make_tuple(held, OPResult("success"_a = true));
        }
        hub().attr("kill_process")("node"_a = node, "process_id"_a = held.attr("process_id"));
    }

    auto [client, process_id, result] = unpack<3>(hub().attr("create_process")(node));
    (void)process_id;
    // The hub's own error result is passed on unchanged, and returning here keeps the failed
    // attempt's client out of _webs_gateway.
    if (truthy(result.attr("error"))) return nb::make_tuple(nb::none(), result);
    check(!node.is_none());
    // The placeholder keeps the log line from reading process_id on None.
    nb::object shown = client.is_none() ? nb::object(nb::str("?")) : client.attr("process_id");
    Logger::of(self).debug((Text() << "New process for Worker: " << node.attr("instance_id")
                                   << " - process id: " << shown << " - class: " << class_name_of(self))
                               .done());
    // Stored so that the next call can test this client for reuse and the delete methods can find
    // its process.
    self.attr("_webs_gateway") = client;
    return nb::make_tuple(client, OPResult("success"_a = true));
}

void kill_held(nb::handle self, const char* what, bool kill_async) {
    try {
        // Read inside the guard, so even a failed attribute lookup is logged instead of reaching
        // the caller of a delete.
        nb::object held = self.attr("_webs_gateway");
        if (held.is_none()) return;
        nb::object node = self.attr("node");
        nb::object process_id = held.attr("process_id");
        Logger::of(self).debug((Text() << what << process_id << " @ worker.uuid: " << node.attr("uuid")).done());
        hub().attr("kill_process")("node"_a = node, "process_id"_a = process_id, "kill_async"_a = kill_async);
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        Handling handling(e);
        Logger::of(self).error("Couldn't kill process.", exc_info_handled());
    }
}

}  // namespace

NVX_DEF(gm_init, "", (self), (node, "CloudMachine")) {
    self.attr("node") = node;
    check(!node.is_none(), "Worker must be provided to create webs_gateway");
    self.attr("logger") = global("get_logger")(global("Log").attr("CORE"));
    // None marks that nothing is held: the first request goes straight to creating a process, and
    // a delete before it returns without logging or killing.
    self.attr("_webs_gateway") = nb::none();
    return nb::none();
}

NVX_DEF(gm_get_webs_gateway, "Tuple[Optional[WebSocketClient], OPResult]", (self)) {
    // Built before any test: a worker whose name cannot be read fails here, outside the guards.
    nb::str msg = (Text() << "Worker " << self.attr("node").attr("name")
                          << " does not have any free process capacity left. Please view details for more info.")
                      .done();
    nb::str details(details_text);
    try {
        return obtain(self, msg, details);
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        Handling handling(e);
        // The caller sees the same capacity text as for a full worker, whatever failed in obtain;
        // exc_info is what sets this case apart.
        return nb::make_tuple(nb::none(), global("OPResult")("error"_a = true, "msg"_a = msg, "details"_a = details,
                                                             "exc_info"_a = true));
    }
}

NVX_DEF(gm_delete, "", (self)) {
    kill_held(self, "Killing process id sync: ", false);
    return nb::none();
}

// Takes the same path as gm_delete, with only the log prefix and the kill_async flag given to the
// hub differing.
NVX_DEF(gm_delete_async, "", (self)) {
    kill_held(self, "Killing process id async: ", true);
    return nb::none();
}

}  // namespace nvx::api_hub
