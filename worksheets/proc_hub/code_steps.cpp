// Custom code and SQL steps: the caller's function source or query travels to
// the worker as text inside the step, so replaying the recorded step runs the
// same logic again without the caller's objects.
#include "proc_hub.hpp"

namespace nvx::proc_hub {

nb::object get_custom_function_code(const Args& a) {
    nb::handle custom_function = a[0];
    try {
        nb::object inspect = import_module("inspect");
        if (!PyCallable_Check(custom_function.ptr())) {
            raise(PyExc_AttributeError, "Parameter passed as custom code is not a function (not callable)");
        }
        // As captured: the worker removes the block's indentation itself.
        return inspect.attr("getsource")(custom_function);
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        raise_from(PyExc_AttributeError, "Could not capture custom code", e.value());
    }
}

nb::object run_custom_code(const Args& a) {
    nb::handle self = a[0];
    nb::object code = self.attr("_get_custom_function_code")(a[1]);
    if (!truthy(code)) return nb::none();
    nb::dict params;
    params[global("StepParam").attr("CODE_BLOCK")] = code_block(code);
    return run_new_step(self, "RUN_CODE", params);
}

nb::object run_custom_sql(const Args& a) {
    nb::handle self = a[0];
    nb::object param = global("StepParam");
    nb::dict params;
    params[param.attr("CODE_BLOCK")] = code_block(a[1]);
    params[param.attr("TABLE_NAME")] = a[2];
    return run_new_step(self, "RUN_SQL", params);
}

}  // namespace nvx::proc_hub
