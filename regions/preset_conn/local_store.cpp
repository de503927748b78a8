// PresetConnectionLocalReaderWriter: the connections saved in the settings
// file, read afresh by every operation and written back at once.
#include "preset_conn.hpp"

namespace nvx::preset_conn {

namespace {

// One lock for every store of the process around each read, change and
// write-back cycle: without it two cycles that overlap (two threads, two
// providers) both read the same list and the later write drops the other's
// change. The settings' own write lock covers the file write only.
TimedMutex cycle_lock;

nb::object settings(nb::handle self) { return self.attr("core_settings"); }

nb::object read_confs(nb::handle self) { return settings(self).attr("preset_conn_confs"); }

void write_confs(nb::handle self, nb::handle confs) { settings(self).attr("preset_conn_confs") = confs; }

// The index of the first entry whose uuid equals `conn_uuid`, or -1; the length
// is taken once, and every entry visited must be a saved configuration.
Py_ssize_t first_with_uuid(nb::handle entries, nb::handle conn_uuid) {
    Py_ssize_t count = PyObject_Length(entries.ptr());
    if (count < 0) throw nb::python_error();
    nb::object conf_type = global("PresetConnectionConfiguration");
    for (Py_ssize_t i = 0; i < count; ++i) {
        check_signals();
        nb::object entry = entries[nb::int_(i)];
        check_that([&] { return is_instance(entry, conf_type); });
        if (equals(entry.attr("uuid"), conn_uuid)) return i;
    }
    return -1;
}

}  // namespace

NVX_DEF(store_init, "", (self)) {
    self.attr("core_settings") = global("core_settings_glbl");
    self.attr("logger") = global("get_logger")(global("Log").attr("CORE"));
    return nb::none();
}

NVX_DEF(store_get_connections, "List[PresetConnection]", (self), (region, "CloudRegion")) {
    nb::list result;
    nb::object entries = read_confs(self).attr("preset_conn_conf_list");
    for (nb::handle entry : entries) {
        check_signals();
        if (equals(entry.attr("cloud"), region.attr("cloud")) && equals(entry.attr("region_name"), region.attr("name")))
            result.append(global("PresetConnection").attr("from_preset_conn_conf")(entry));
    }
    return result;
}

NVX_DEF(store_add_connection, "None", (self), (preset_conn, "Optional[PresetConnection]")) {
    if (preset_conn.is_none()) {
        Logger::of(self).warning("Can not add None connection!");
        return nb::none();
    }
    LockGuard guard(cycle_lock);
    nb::object confs = read_confs(self);
    confs.attr("preset_conn_conf_list").attr("append")(preset_conn.attr("to_preset_conn_conf")());
    write_confs(self, confs);
    return nb::none();
}

NVX_DEF(store_update_connection, "None", (self), (preset_conn, "Optional[PresetConnection]")) {
    if (preset_conn.is_none()) {
        Logger::of(self).warning("Can not update None connection!");
        return nb::none();
    }
    LockGuard guard(cycle_lock);
    nb::object confs = read_confs(self);
    nb::object entries = confs.attr("preset_conn_conf_list");
    Py_ssize_t at = first_with_uuid(entries, preset_conn.attr("uuid"));
    if (at >= 0) entries[nb::int_(at)] = preset_conn.attr("to_preset_conn_conf")();
    write_confs(self, confs);
    return nb::none();
}

NVX_DEF(store_delete_connection, "None", (self), (conn_uuid, "str")) {
    LockGuard guard(cycle_lock);
    nb::object confs = read_confs(self);
    nb::object entries = confs.attr("preset_conn_conf_list");
    Py_ssize_t at = first_with_uuid(entries, conn_uuid);
    if (at >= 0 && PyObject_DelItem(entries.ptr(), nb::int_(at).ptr()) < 0) throw nb::python_error();
    write_confs(self, confs);
    return nb::none();
}

}  // namespace nvx::preset_conn
