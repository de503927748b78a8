// Launching a worker: the default machine image of a region, the dry run and
// the launch itself, optionally waiting until the new worker answers.
#include "api_hub.hpp"

namespace nvx::api_hub {

namespace {

bool greater_than_zero(nb::handle value) {
    nb::object zero = nb::int_(0);
    int r = PyObject_RichCompareBool(value.ptr(), zero.ptr(), Py_GT);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// A configuration that names no machine image gets the region's default one,
// written into the caller's own record.
void fill_default_template(nb::handle self, nb::handle region, nb::handle auth, nb::handle type_def,
                           nb::handle config) {
    nb::object is_gpu = nb::bool_(greater_than_zero(type_def.attr("gpu_cores")));
    config.attr("instance_template") =
        self.attr("_get_default_instance_template")("region"_a = region, "auth"_a = auth, "is_gpu"_a = is_gpu);
}

}  // namespace

// Parameters: self, region, instance_type_def, instance_config, auth, username,
// wait_until_ready, wait_until_cloud_provider_ready, auto_shut_down_minutes,
// additional_params. Every failure becomes one logged error and an error
// result; a launch the cloud manager refuses comes back as its own result.
NVX_DEF(launch_node, "Tuple[Optional[CloudMachine], OPResult]", (self), (region, "CloudRegion"),
        (instance_type_def, "CloudInstanceTypeDef"), (instance_config, "CloudInstanceConfig"),
        (auth, "Optional[CloudAuth]", nvx::none_value), (username, "Optional[str]", nvx::none_value),
        (wait_until_ready, "bool", false), (wait_until_cloud_provider_ready, "bool", false),
        (auto_shut_down_minutes, "Optional[int]", nvx::none_value),
        (additional_params, "Optional[AdditionalParams]", nvx::none_value)) {
    nb::handle type_def = instance_type_def, config = instance_config;
    nb::handle provider_ready = wait_until_cloud_provider_ready, minutes = auto_shut_down_minutes,
               params = additional_params;
    try {
        Logger::of(self).debug("Starting new Worker");
        if (!truthy(region.attr("is_local_container")) && nb::object(config.attr("instance_template")).is_none())
            fill_default_template(self, region, auth, type_def, config);

        nb::object cloud_manager = self.attr("cloud_manager");
        auto [machine, result] = unpack<2>(cloud_manager.attr("launch_node")(
            "region"_a = region, "auth"_a = auth, "instance_type_def"_a = type_def, "instance_config"_a = config,
            "username"_a = username, "wait_until_cloud_provider_ready"_a = provider_ready,
            "auto_shut_down_minutes"_a = minutes, "additional_params"_a = params));
        if (!truthy(result.attr("success"))) return nb::make_tuple(nb::none(), result);
        check(!machine.is_none());

        if (truthy(wait_until_ready)) {
            // The answer does not count: the launch is done either way.
            self.attr("wait_until_node_to_be_ready")(
                "region"_a = region, "auth"_a = auth, "instance_id"_a = machine.attr("instance_id"),
                "username"_a = username, "wait_until_cloud_provider_ready"_a = provider_ready);
            cloud_manager.attr("refresh_node_list")("region"_a = region, "auth"_a = auth, "username"_a = username);
            machine = cloud_manager.attr("find_node_by_instance_id")(machine.attr("instance_id"), region);
        }
        return nb::make_tuple(machine, nvx::success(nb::str("Started new Worker")));
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        Handling handling(e);
        Logger::of(self).error("Could not start new Worker", exc_info_handled());
        return nb::make_tuple(nb::none(),
                              global("OPResult")("msg"_a = "Could not start new Worker", "exc_info"_a = true));
    }
}

// Parameters: self, region, auth, instance_type_def, instance_config,
// wait_until_cloud_provider_ready.
NVX_DEF(try_launch_node, "OPResult", (self), (region, "CloudRegion"), (auth, "CloudAuth"),
        (instance_type_def, "CloudInstanceTypeDef"), (instance_config, "CloudInstanceConfig"),
        (wait_until_cloud_provider_ready, "bool", false)) {
    nb::handle type_def = instance_type_def, config = instance_config;
    if (nb::object(config.attr("instance_template")).is_none())
        fill_default_template(self, region, auth, type_def, config);
    return self.attr("cloud_manager")
        .attr("try_launching_node")("region"_a = region, "auth"_a = auth, "instance_type_def"_a = type_def,
                                    "instance_config"_a = config,
                                    "wait_until_cloud_provider_ready"_a = wait_until_cloud_provider_ready);
}

// Parameters: self, region, auth, is_gpu. The newest image of the wanted kind;
// images of the same date keep their listed order (a stable sort).
NVX_DEF(get_default_instance_template, "Optional[InstanceTemplate]", (self), (region, "CloudRegion"),
        (auth, "Optional[CloudAuth]"), (is_gpu, "bool")) {
    const Logger log = Logger::of(self);
    log.debug((Text() << "Loading default instance templates for " << region).done());
    nb::object is_public =
        nb::bool_(!truthy(self.attr("core_settings").attr("development_settings__use_development_ami")));
    // The listing's result is not looked at: whatever list came back is filtered.
    auto [templates, listing] =
        unpack<2>(self.attr("cloud_manager").attr("list_current_instance_templates")(region, auth, is_public));
    (void)listing;
    nb::list kept;
    for (nb::handle t : templates)
        if (t.attr("is_gpu").equal(is_gpu)) kept.append(t);
    nb::object newest_first = import_attr("builtins", "sorted")(
        kept, "key"_a = import_attr("operator", "attrgetter")("created_date"), "reverse"_a = true);
    if (nb::len(newest_first) == 0)
        raise(PyExc_SystemError, "No Default Instance template found. Please select an instance template.");
    nb::object chosen = newest_first[0];
    log.debug((Text() << "Instance_template_id: " << chosen.attr("instance_template_id") << " will be used...").done());
    return chosen;
}

}  // namespace nvx::api_hub
