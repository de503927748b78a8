// The CSV and JSON exports.
#include "sheet_hub.hpp"

namespace nvx::sheet_hub {

nb::object export_to_csv(const Args&) { raise(PyExc_NotImplementedError, "export_to_csv"); }

nb::object export_to_json(const Args&) { raise(PyExc_NotImplementedError, "export_to_json"); }

}  // namespace nvx::sheet_hub
