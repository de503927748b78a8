// NodeManager's guarded node list and its refresh by ping. The list never
// shares a record with a caller: what goes in and what comes out are deep
// copies, made while the lock is held. The lock guards memory only: no
// provider call, ping or log line runs under it.
#include "node_management.hpp"

namespace nvx::cloud_machine {

nb::object deep_copy(nb::handle o) { return global("deepcopy")(o); }

nb::object new_lock() { return global("threading").attr("Lock")(); }

namespace {

// The private fields, under the names Python gives `self.__node_list` in NodeManager.
constexpr const char* node_list_field = "_NodeManager__node_list";
constexpr const char* node_list_lock_field = "_NodeManager__node_list_lock";

nb::object node_list_lock(nb::handle self) { return self.attr(node_list_lock_field); }

// The stored list (read under the lock). Handed out as an object, so list[i]
// reads and checks the position as Python does: a list subclass's own length
// may say more than the list holds.
nb::object stored(nb::handle self) {
    nb::object list = self.attr(node_list_field);
    if (!PyList_Check(list.ptr())) raise(PyExc_TypeError, "the node list is not a list");
    return list;
}

bool same(nb::handle a, nb::handle b) { return a.equal(b); }

// A deep copy of the first record whose `field` equals `value`, or None.
nb::object find_by(nb::handle self, const char* field, nb::handle value) {
    LockGuard guard(node_list_lock(self));
    nb::object list = stored(self);
    for (size_t i = 0; i < nb::len(list); ++i) {
        nb::object record = list[i];
        if (same(record.attr(field), value)) return deep_copy(record);
    }
    return nb::none();
}

// Pings one machine with a fresh client (2 s, no process id); true when it answered.
// The client writes the machine's statistics and version into `record`.
bool ping(nb::handle record, nb::object& client) {
    client = global("WebSocketClient")(record, "client_timeout_sec"_a = 2);
    nb::object result = client.attr("api_get_op_result")(global("PingRequest")());
    return truthy(result.attr("success"));
}

// The failure of a refresh: a debug line with the trace, and the error result.
nb::object refresh_failure(nb::handle self, nb::python_error& e, const char* message) {
    Handling handling(e);
    Logger::of(self).debug(message, exc_info_handled());
    return global("OPResult")("error"_a = true, "msg"_a = message, "exc_info"_a = true);
}

// Each previous record's non-empty process id list, as a copy, onto the new
// records with its instance id, the previous records in order (a later one
// wins). Ids that are exact texts (as records hold them) are matched through
// a dict of the new records by id, a look-up per record where comparing every
// pair grows with the square of the workers (7,000 took seconds); ids of any
// other type are compared pair by pair, as their own __eq__ decides.
void carry_process_ids(nb::handle old_list, const nb::list& new_list) {
    std::vector<std::pair<nb::object, nb::object>> carried;  // (instance id, process ids), in order
    bool texts = true;
    for (nb::handle old_record : nb::list(old_list)) {
        check_signals();
        nb::object ids = old_record.attr("process_id_list");
        if (!truthy(ids)) continue;
        nb::object id = old_record.attr("instance_id");
        texts = texts && PyUnicode_CheckExact(id.ptr());
        carried.emplace_back(std::move(id), std::move(ids));
    }
    if (carried.empty()) return;
    nb::list records = held_items(new_list);  // assigning runs code (a record's __setattr__)
    std::vector<nb::object> new_ids;
    new_ids.reserve(PyList_GET_SIZE(records.ptr()));
    for (nb::handle record : records) {
        check_signals();
        new_ids.push_back(record.attr("instance_id"));
        texts = texts && PyUnicode_CheckExact(new_ids.back().ptr());
    }
    if (texts) {
        // instance id -> the first new record with it; each record -> the next with its id (-1: none)
        nb::dict first;
        std::vector<Py_ssize_t> next(new_ids.size(), -1);
        for (size_t i = new_ids.size(); i-- > 0;) {
            check_signals();
            PyObject* head = PyDict_GetItemWithError(first.ptr(), new_ids[i].ptr());
            if (!head && PyErr_Occurred()) throw nb::python_error();
            if (head) next[i] = PyLong_AsSsize_t(head);
            first[new_ids[i]] = nb::int_(static_cast<Py_ssize_t>(i));
        }
        for (const auto& [id, ids] : carried) {
            check_signals();
            PyObject* head = PyDict_GetItemWithError(first.ptr(), id.ptr());  // held by `first`, which is ours
            if (!head && PyErr_Occurred()) throw nb::python_error();
            for (Py_ssize_t i = head ? PyLong_AsSsize_t(head) : -1; i >= 0; i = next[static_cast<size_t>(i)]) {
                check_signals();
                nb::object(records[i]).attr("process_id_list") = nb::list(ids);
            }
        }
        return;
    }
    for (const auto& [id, ids] : carried)
        for (size_t i = 0; i < new_ids.size(); ++i) {
            check_signals();
            if (same(new_ids[i], id)) nb::object(records[i]).attr("process_id_list") = nb::list(ids);
        }
}

}  // namespace

NVX_DEF(nm_init, "None", (self), (region, "CloudRegion")) {
    self.attr("core_settings") = global("core_settings_glbl");
    self.attr("logger") = global("get_logger")(global("Log").attr("CORE"));
    self.attr("region") = region;
    self.attr(node_list_field) = nb::list();
    self.attr(node_list_lock_field) = new_lock();
    return nb::none();
}

NVX_DEF(nm_get_node_list, "List[CloudMachine]", (self)) {
    LockGuard guard(node_list_lock(self));
    return deep_copy(stored(self));
}

NVX_DEF(nm_set_node_list, "", (self), (node_list, "List[CloudMachine]")) {
    LockGuard guard(node_list_lock(self));
    // The whole copy is made before the stored list is replaced; any
    // iterable of records is kept as a list, as set_node appends to it.
    nb::list copy(deep_copy(node_list));
    self.attr(node_list_field) = copy;
    return nb::none();
}

NVX_DEF(nm_set_node, "", (self), (node, "CloudMachine")) {
    LockGuard guard(node_list_lock(self));
    nb::object copy = deep_copy(node);
    nb::object instance_id = copy.attr("instance_id");
    nb::object list = stored(self);
    for (size_t i = 0; i < nb::len(list); ++i) {
        // The comparison runs the ids' own __eq__, which may shrink the list:
        // the write checks the position again, as Python's list[i] = copy does.
        if (same(nb::object(list[i]).attr("instance_id"), instance_id)) {
            list_set(list, static_cast<Py_ssize_t>(i), copy);
            return nb::none();
        }
    }
    list.attr("append")(copy);
    return nb::none();
}

NVX_DEF(nm_find_node_by_instance_id, "Optional[CloudMachine]", (self), (instance_id, "str")) {
    return find_by(self, "instance_id", instance_id);
}

NVX_DEF(nm_find_node_by_uuid, "Optional[CloudMachine]", (self), (uuid, "str")) { return find_by(self, "uuid", uuid); }

NVX_DEF(nm_get_ready_node_next_in_line, "Optional[CloudMachine]", (self)) {
    LockGuard guard(node_list_lock(self));
    nb::object list = stored(self);
    for (size_t i = 0; i < nb::len(list); ++i) {
        nb::object record = list[i];
        if (truthy(record.attr("ready"))) return deep_copy(record);
    }
    return nb::none();
}

NVX_DEF(nm_change_node_state, "", (self), (instance_id, "str"), (node_state, "NodeState"), (ready, "bool", false)) {
    LockGuard guard(node_list_lock(self));
    nb::object list = stored(self);
    for (size_t i = 0; i < nb::len(list); ++i) {
        nb::object record = list[i];
        if (same(record.attr("instance_id"), instance_id)) {
            record.attr("state") = node_state;
            record.attr("ready") = ready;
            break;
        }
    }
    return nb::none();
}

NVX_DEF(nm_refresh_node_list, "OPResult", (self)) {
    try {
        nb::object old_list = self.attr("get_node_list")();
        auto [listed, result] = unpack<2>(self.attr("list_instances")());
        if (listed.is_none()) return result;
        nb::list new_list(listed);
        nb::object running = global("NodeState").attr("RUNNING");
        for (nb::handle record : new_list) {
            check_signals();
            if (!same(record.attr("state"), running)) continue;
            nb::object client;
            if (ping(record, client)) {
                record.attr("ready") = true;
                client.attr("refresh_system_stat")();
            }
        }
        carry_process_ids(old_list, new_list);
        self.attr("set_node_list")(new_list);
        return result;
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        return refresh_failure(self, e, "Error occurred while refreshing Worker list");
    }
}

NVX_DEF(nm_refresh_node, "OPResult", (self), (node, "CloudMachine")) {
    try {
        nb::object copy = deep_copy(node);
        nb::object client;
        if (ping(copy, client)) {
            node.attr("ready") = true;
            // The stored copy is ready too: the machine has just answered.
            copy.attr("ready") = true;
            client.attr("refresh_system_stat")();
        }
        self.attr("set_node")(copy);
        return success();
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        return refresh_failure(self, e, "Error occurred while refreshing Worker");
    }
}

}  // namespace nvx::cloud_machine
