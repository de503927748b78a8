// ApiFuncMeta and APIFuncAnalyzer: to be written.
#include "app_assist.hpp"

namespace nvx::app_assist {

void define_api_analyzer(nb::module_&) {}

nb::object call_api(const Args&) { raise(PyExc_NotImplementedError, "not yet"); }

}  // namespace nvx::app_assist
