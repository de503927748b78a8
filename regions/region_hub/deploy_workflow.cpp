// Workflow deployment: the files of a local folder pushed to one workflow
// service of the region, through a deployment manager of the region's own URL
// and refresh token (the region's gateway is not used).
#include "region_hub.hpp"

namespace nvx::region_hub {

// deploy_workflow(self, service_key, dag_key, files_path=None, *args, **kwargs)
nb::object deploy_workflow(const Args& a) {
    nb::handle self = a[0];
    nb::object files_path = nb::borrow(a[3]);
    if (!truthy(files_path)) files_path = global("os").attr("getcwd")();
    nb::object refresh_token = self.attr("refresh_token");
    // As a skipped assert, -O never asks the token for its truth.
    check_that([&] { return truthy(refresh_token); }, "Could not get Refresh token");

    nb::object manager = global("WorkflowDeployMgrFactory")
                             .attr("create")("host_url"_a = self.attr("url"), "refresh_token"_a = refresh_token);
    nb::str destination = (Text() << self.attr("username") << "/" << a[2]).done();
    nb::object result = manager.attr("deploy_workflow")("workflow_service_key"_a = a[1],
                                                        "destination_dir_path"_a = destination,
                                                        "files_dir_path"_a = files_path);
    if (truthy(result.attr("success"))) {
        logger(self).attr("info")("Deploy workflow files finished.");
        return nb::none();
    }
    raise_text(PyExc_SystemError, (Text() << "Could not deploy workflow files. \n" << result.attr("msgs")).done());
}

}  // namespace nvx::region_hub
