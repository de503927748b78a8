// The worksheet's data frame: fetched from the worker, or its first rows shown.
#include "proc_hub.hpp"

namespace nvx::proc_hub {

NVX_DEF(show_head, "", (self)) {
    // The local frame only: the worker is not asked.
    nb::object df = self.attr("sheet_hub").attr("ws").attr("df");
    print(Stream::out, {df.attr("head")()});
    return nb::none();
}

NVX_DEF(get_df_from_node, "pd.DataFrame", (self)) {
    nb::object request = import_attr("norvanecore.api_def", "GetDFRequest")();
    nb::object hub = manager(self);
    auto [df, df_meta, result] = unpack<3>(
        global("api_hub_glbl").attr("get_df")("webs_gateway"_a = hub.attr("webs_gateway"), "request"_a = request));
    check(!df.is_none(), "Could not receive df from Worker");
    // Kept also when the result is an error: the frame is what the worker holds.
    hub.attr("ws").attr("df") = df;
    if (!truthy(result.attr("success")))
        raise_msg_details(PyExc_SystemError, "Could not load dataframe from Worker. \n", result);
    nb::object local = hub.attr("ws").attr("df");
    check(!local.is_none());
    return local;
}

NVX_DEF(get_df_copy, "pd.DataFrame", (self), (timeout_min, "", 600)) {
    self.attr("wait_until_done")("timeout_min"_a = timeout_min);
    return self.attr("_get_df_from_node")();
}

}  // namespace nvx::proc_hub
