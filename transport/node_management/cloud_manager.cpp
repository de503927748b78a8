// CloudManager: node managers and node lists, the pool of ready worker processes, the worker lifecycle.
#include "node_management.hpp"

namespace nvx::cloud_machine {

// The module makes cloud_manager_glbl at load, so the constructor works from
// the start.
nb::object cm_init(const Args& a) {
    // The instance is the first packed argument and the only one read. The handle owns no
    // reference, so it is good only while the arguments are alive, which they are for the length
    // of this call.
    nb::handle self = a[0];
    // The object found under this global now is the one kept: binding the global to another object
    // later does not change a manager that already exists.
    self.attr("core_settings") = global("core_settings_glbl");
    // The class is called here, so each CloudManager asks for its own settings manager. If that
    // call raises, construction stops with only core_settings set, and the locks and the pool
    // below do not exist on the object.
    self.attr("cloud_settings_manager") = global("CloudSettingsManager")();
    // A dict despite the name, so entries are reached by key; it starts empty.
    self.attr("_node_manager_hashset") = nb::dict();
    // This lock and the pool's come from separate calls, one beside each container, so holding one
    // does not by itself hold up work on the other.
    self.attr("_node_manager_hashset_lock") = new_lock();
    // A list, so it keeps insertion order and would take the same entry twice; it starts empty for
    // each manager.
    self.attr("webs_gateway_pool") = nb::list();
    self.attr("webs_gateway_pool_lock") = new_lock();
    // Python's logging returns the same logger for the same name, so all managers share this one,
    // and a level or handler set on it applies to them all.
    self.attr("logger") = global("logging").attr("getLogger")("CloudManager");
    // Starts as False whatever the settings hold; the constructor contacts no vendor to find out.
    self.attr("is_cloud_vendor_ready") = nb::bool_(false);
    // Python demands None from an __init__ and raises TypeError for any other result.
    return nb::none();
}
// From here to the end of the namespace each function raises NotImplementedError with its own
// name, cm_ prefix included. None reads its arguments, so the dict, the pool and the locks set up
// in cm_init are left as they were.
nb::object cm_get_node_list(const Args&) { raise(PyExc_NotImplementedError, "cm_get_node_list"); }
nb::object cm_set_node(const Args&) { raise(PyExc_NotImplementedError, "cm_set_node"); }
nb::object cm_get_node_manager(const Args&) { raise(PyExc_NotImplementedError, "cm_get_node_manager"); }
nb::object cm_get_ready_node_next_in_line(const Args&) { raise(PyExc_NotImplementedError, "cm_get_ready_node_next_in_line"); }
nb::object cm_find_node_by_instance_id(const Args&) { raise(PyExc_NotImplementedError, "cm_find_node_by_instance_id"); }
nb::object cm_find_node_by_uuid(const Args&) { raise(PyExc_NotImplementedError, "cm_find_node_by_uuid"); }
nb::object cm_refresh_node(const Args&) { raise(PyExc_NotImplementedError, "cm_refresh_node"); }
nb::object cm_refresh_node_list(const Args&) { raise(PyExc_NotImplementedError, "cm_refresh_node_list"); }
nb::object cm_private_get_node_manager(const Args&) { raise(PyExc_NotImplementedError, "cm_private_get_node_manager"); }
nb::object cm_private_get_cached_node_manager(const Args&) { raise(PyExc_NotImplementedError, "cm_private_get_cached_node_manager"); }
nb::object cm_private_cache_node_manager(const Args&) { raise(PyExc_NotImplementedError, "cm_private_cache_node_manager"); }
nb::object cm_add_to_webs_gateway_pool(const Args&) { raise(PyExc_NotImplementedError, "cm_add_to_webs_gateway_pool"); }
nb::object cm_get_from_webs_gateway_pool(const Args&) { raise(PyExc_NotImplementedError, "cm_get_from_webs_gateway_pool"); }
nb::object cm_flush_webs_gateway_pool(const Args&) { raise(PyExc_NotImplementedError, "cm_flush_webs_gateway_pool"); }
nb::object cm_launch_node(const Args&) { raise(PyExc_NotImplementedError, "cm_launch_node"); }
nb::object cm_try_launching_node(const Args&) { raise(PyExc_NotImplementedError, "cm_try_launching_node"); }
nb::object cm_list_instances(const Args&) { raise(PyExc_NotImplementedError, "cm_list_instances"); }
nb::object cm_start_node(const Args&) { raise(PyExc_NotImplementedError, "cm_start_node"); }
nb::object cm_stop_node(const Args&) { raise(PyExc_NotImplementedError, "cm_stop_node"); }
nb::object cm_terminate_node(const Args&) { raise(PyExc_NotImplementedError, "cm_terminate_node"); }
nb::object cm_create_key_pair(const Args&) { raise(PyExc_NotImplementedError, "cm_create_key_pair"); }
nb::object cm_delete_key_pair(const Args&) { raise(PyExc_NotImplementedError, "cm_delete_key_pair"); }
nb::object cm_list_current_instance_templates(const Args&) { raise(PyExc_NotImplementedError, "cm_list_current_instance_templates"); }
nb::object cm_list_instance_types(const Args&) { raise(PyExc_NotImplementedError, "cm_list_instance_types"); }

}  // namespace nvx::cloud_machine
