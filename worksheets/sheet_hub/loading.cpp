// Loading data locally and on the worker.
#include "sheet_hub.hpp"

namespace nvx::sheet_hub {

nb::object load(const Args&) { raise(PyExc_NotImplementedError, "load"); }

nb::object conn_conf_is_nvx_file(const Args&) { raise(PyExc_NotImplementedError, "conn_conf_is_nvx_file"); }

nb::object load_from_node(const Args&) { raise(PyExc_NotImplementedError, "load_from_node"); }

nb::object create_webs_gateway_if_needed(const Args&) { raise(PyExc_NotImplementedError, "create_webs_gateway_if_needed"); }

nb::object load_from_local(const Args&) { raise(PyExc_NotImplementedError, "load_from_local"); }

}  // namespace nvx::sheet_hub
