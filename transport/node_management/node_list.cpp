// NodeManager's guarded node list and its refresh by ping.
#include "node_management.hpp"

namespace nvx::cloud_machine {

// Provides two small helpers that go through Python globals, one copying an object with deepcopy
// and one building a successful OPResult, followed by the nm_ functions for the node list. Those
// each raise NotImplementedError with their own name and use neither helper.
nb::object deep_copy(nb::handle o) { return global("deepcopy")(o); }
// OPResult is called afresh each time, with success passed by keyword, so a caller that changes
// its result does not change another's.
nb::object success() { return global("OPResult")("success"_a = true); }

nb::object nm_init(const Args&) { raise(PyExc_NotImplementedError, "nm_init"); }
nb::object nm_get_node_list(const Args&) { raise(PyExc_NotImplementedError, "nm_get_node_list"); }
nb::object nm_set_node_list(const Args&) { raise(PyExc_NotImplementedError, "nm_set_node_list"); }
nb::object nm_set_node(const Args&) { raise(PyExc_NotImplementedError, "nm_set_node"); }
nb::object nm_find_node_by_instance_id(const Args&) { raise(PyExc_NotImplementedError, "nm_find_node_by_instance_id"); }
nb::object nm_find_node_by_uuid(const Args&) { raise(PyExc_NotImplementedError, "nm_find_node_by_uuid"); }
nb::object nm_get_ready_node_next_in_line(const Args&) { raise(PyExc_NotImplementedError, "nm_get_ready_node_next_in_line"); }
nb::object nm_change_node_state(const Args&) { raise(PyExc_NotImplementedError, "nm_change_node_state"); }
nb::object nm_refresh_node(const Args&) { raise(PyExc_NotImplementedError, "nm_refresh_node"); }
nb::object nm_refresh_node_list(const Args&) { raise(PyExc_NotImplementedError, "nm_refresh_node_list"); }

}  // namespace nvx::cloud_machine
