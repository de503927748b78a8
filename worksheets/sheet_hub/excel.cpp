// The Excel export and import.
#include "sheet_hub.hpp"

namespace nvx::sheet_hub {

nb::object export_to_xl(const Args&) { raise(PyExc_NotImplementedError, "export_to_xl"); }

nb::object import_from_xl(const Args&) { raise(PyExc_NotImplementedError, "import_from_xl"); }

}  // namespace nvx::sheet_hub
