// Custom code and SQL steps: the caller's function source or query travels to
// the worker as text inside the step, so replaying the recorded step runs the
// same logic again without the caller's objects.
#include "proc_hub.hpp"

namespace nvx::proc_hub {

NVX_DEF(get_custom_function_code, "str", (custom_function)) {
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

NVX_DEF(run_custom_code, "", (self), (custom_function)) {
    nb::object code = self.attr("_get_custom_function_code")(custom_function);
    if (!truthy(code)) return nb::none();
    nb::dict params;
    params[global("StepParam").attr("CODE_BLOCK")] = code_block(code);
    return run_new_step(self, "RUN_CODE", params);
}

NVX_DEF(run_custom_sql, "", (self), (custom_sql, "str"), (sql_table_name, "str")) {
    nb::object param = global("StepParam");
    nb::dict params;
    params[param.attr("CODE_BLOCK")] = code_block(custom_sql);
    params[param.attr("TABLE_NAME")] = sql_table_name;
    return run_new_step(self, "RUN_SQL", params);
}

}  // namespace nvx::proc_hub
