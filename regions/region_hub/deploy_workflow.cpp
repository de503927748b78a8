// Workflow deployment: the files of a local folder pushed to one workflow
// service of the region, through a deployment manager of the region's own URL
// and refresh token (the region's gateway is not used).
#include "region_hub.hpp"

namespace nvx::region_hub {

NVX_DEF(deploy_workflow, "", (self), (service_key, "str"), (dag_key, "str"),
        (files_path, "str | None", nvx::none_value), (args, "", nvx::star), (kwargs, "", nvx::star_star)) {
    if (!truthy(files_path)) files_path = global("os").attr("getcwd")();
    nb::object refresh_token = self.attr("refresh_token");
    // As a skipped assert, -O never asks the token for its truth.
    check_that([&] { return truthy(refresh_token); }, "Could not get Refresh token");

    nb::object manager = global("WorkflowDeployMgrFactory")
                             .attr("create")("host_url"_a = self.attr("url"), "refresh_token"_a = refresh_token);
    nb::str destination = (Text() << self.attr("username") << "/" << dag_key).done();
    nb::object result =
        manager.attr("deploy_workflow")("workflow_service_key"_a = service_key, "destination_dir_path"_a = destination,
                                        "files_dir_path"_a = files_path);
    if (truthy(result.attr("success"))) {
        Logger::of(self).info("Deploy workflow files finished.");
        return nb::none();
    }
    raise_text(PyExc_SystemError, (Text() << "Could not deploy workflow files. \n" << result.attr("msgs")).done());
}

}  // namespace nvx::region_hub
