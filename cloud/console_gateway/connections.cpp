// Saved connections on the console (not built yet).
#include "console_gateway.hpp"

namespace nvx::console_gateway {

// Refuses the saved-connection operations: each public function hands its arguments to not_built,
// which ignores them and raises NotImplementedError. No request is sent and nothing is returned,
// so a caller has to expect the exception, not an OPResult.
static nb::object not_built(const Args&) { raise(PyExc_NotImplementedError, "saved connections are not built yet"); }

nb::object convert_conn_dict_to_preset_connection(const Args& a) { return not_built(a); }
nb::object get_conn_conf_class(const Args& a) { return not_built(a); }
nb::object create_connection(const Args& a) { return not_built(a); }
nb::object update_connection(const Args& a) { return not_built(a); }
nb::object get_connections(const Args& a) { return not_built(a); }
nb::object get_connection_by_uuid(const Args& a) { return not_built(a); }
nb::object delete_connection(const Args& a) { return not_built(a); }

}  // namespace nvx::console_gateway
