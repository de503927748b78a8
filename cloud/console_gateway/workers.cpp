// Workers on the console (list, launch, terminate), worker sizes and images,
// the worker counter and the cluster definition.
#include "console_gateway.hpp"

namespace nvx::console_gateway {

// Refuses the worker operations and the converters of worker records: each forwards to not_built,
// which raises NotImplementedError at once. A call therefore fails before its arguments are looked
// at or a request is sent, and the caller gets the exception in place of a record or an OPResult.
// The functions share no state, so one can be given a body without touching the others.
static nb::object not_built(const Args&) { raise(PyExc_NotImplementedError, "workers are not built yet"); }

nb::object convert_pod_dict_to_cloud_machine(const Args& a) { return not_built(a); }
nb::object convert_pod_state_to_node_state(const Args& a) { return not_built(a); }
nb::object convert_worker_node_type_dict_to_instance_type(const Args& a) { return not_built(a); }
nb::object convert_worker_node_template_dict_to_instance_template(const Args& a) { return not_built(a); }
nb::object get_cloud_machines(const Args& a) { return not_built(a); }
nb::object launch_node(const Args& a) { return not_built(a); }
nb::object terminate_node(const Args& a) { return not_built(a); }
nb::object get_cluster_definition(const Args& a) { return not_built(a); }
nb::object list_instance_types(const Args& a) { return not_built(a); }
nb::object list_instance_templates(const Args& a) { return not_built(a); }
nb::object get_new_worker_counter(const Args& a) { return not_built(a); }

}  // namespace nvx::console_gateway
