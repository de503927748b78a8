// AWSNodeManager.launch_node: one EC2 instance with the start-up script, its
// tags and the platform's security group; EC2's refusals sorted into results.
#include "node_management.hpp"

namespace nvx::cloud_machine {

namespace {

// launch_instance_settings as JSON text (json.dumps's default form), its UTF-8
// bytes in standard Base64: the preparation script's one argument.
nb::object encoded_settings(nb::handle settings) {
    std::string json = json_dumps(settings);  // ASCII only: characters beyond are \u escapes
    nb::object encoded = import_attr("base64", "b64encode")(nb::bytes(json.data(), json.size()));
    return encoded.attr("decode")("ascii");
}

// The instance's user data: four lines, each ended by a line feed. The SDK
// Base64-encodes it on the wire; the instance receives the text itself.
nb::str startup_script(nb::handle self, nb::handle instance_config) {
    nb::object home = global("CoreSpec").attr("NODE_HOME_PATH");
    nb::object settings = encoded_settings(instance_config.attr("launch_instance_settings"));
    nb::object seconds = self.attr("core_settings").attr("development_settings__profiler_node_second");
    nb::str profiler("");
    int requested = PyObject_RichCompareBool(seconds.ptr(), nb::int_(0).ptr(), Py_GT);
    if (requested < 0) throw nb::python_error();
    if (requested == 1) {
        Logger::of(self).warning(
            (Text() << "Profiler requested! Node will run profiler for " << seconds << " seconds and quit").done());
        profiler = (Text() << "echo '" << seconds << "' > " << home << "/.norvane/profile.requested").done();
    }
    return (Text() << "#!/bin/bash\n"
                   << profiler << "\n"
                   << "sh " << home << "/.norvane/prepare_cloud_machine.sh " << settings << "\n"
                   << "\n")
        .done();
}

// The user's own subnet when one of more than 9 characters is set, else "".
nb::object custom_subnet(nb::handle self) {
    nb::object subnet = self.attr("core_settings").attr("network__aws_custom_subnet");
    if (!truthy(subnet)) return nb::str("");
    Py_ssize_t length = PyObject_Length(subnet.ptr());
    if (length < 0) throw nb::python_error();
    return length > 9 ? subnet : nb::str("");
}

nb::object launch(nb::handle self, nb::handle instance_type_def, nb::handle instance_config, nb::handle username,
                  nb::handle dry_run, nb::handle wait) {
    nb::object client = self.attr("_get_client")();
    check_that([&] { return truthy(instance_config.attr("disk_size")); }, "No disk size provided");
    nb::object group_id = self.attr("_check_and_get_security_group_id")();
    nb::str user_data = startup_script(self, instance_config);
    nb::object subnet = custom_subnet(self);
    nb::object instance_template = instance_config.attr("instance_template");
    check(!instance_template.is_none());

    nb::dict ebs;
    ebs["VolumeSize"] = instance_config.attr("disk_size");
    ebs["VolumeType"] = "gp3";
    nb::dict device;
    device["DeviceName"] = "/dev/sda1";
    device["Ebs"] = ebs;
    nb::list devices;
    devices.append(device);
    nb::list groups;
    groups.append(group_id);
    // A configuration without a name launches as "?": the tag cannot carry None (the SDK refuses it) and
    // holds the name the record gets.
    nb::object name = instance_config.attr("name");
    if (name.is_none()) name = nb::str("?");
    nb::dict profile;
    profile["Name"] = instance_config.attr("get_safe_instance_profile_name")();
    nb::list tags;
    tags.append(ec2_tag("norvane_uuid", instance_config.attr("uuid")));
    tags.append(ec2_tag("Name", name));
    tags.append(ec2_tag("norvane_username", username));

    nb::object response = client.attr("run_instances")(
        "BlockDeviceMappings"_a = devices, "DryRun"_a = dry_run,
        "ImageId"_a = instance_template.attr("instance_template_id"),
        "InstanceType"_a = instance_type_def.attr("instance_type"), "KeyName"_a = instance_config.attr("key_pair_name"),
        "MaxCount"_a = 1, "MinCount"_a = 1, "UserData"_a = user_data, "SecurityGroupIds"_a = groups,
        "IamInstanceProfile"_a = profile, "SubnetId"_a = subnet, "TagSpecifications"_a = ec2_tagging("instance", tags));
    Logger::of(self).debug((Text() << "Start new Worker response:\n " << response).done());

    nb::object instance = response[nb::str("Instances")][nb::int_(0)];
    nb::str instance_id = str(instance[nb::str("InstanceId")]);
    // An instance without a public address may come without the name: str(None) is short as well.
    nb::str dns_address = str(instance.attr("get")("PublicDnsName"));
    if (PyUnicode_GetLength(dns_address.ptr()) <= 4) dns_address = str(instance[nb::str("PrivateDnsName")]);
    nb::object machine = global("AWSCloudMachine")(
        "region"_a = self.attr("region"), "instance_id"_a = instance_id, "instance_type_def"_a = instance_type_def,
        "uuid"_a = instance_config.attr("uuid"), "name"_a = name, "dns_address"_a = dns_address,
        "state"_a = global("NodeState").attr("STARTING"), "key_pair_name"_a = instance_config.attr("key_pair_name"),
        "instance_config"_a = instance_config);

    if (truthy(wait)) {
        Logger::of(self).debug("Waiting until AWS states Worker is ready");
        nb::list ids;
        ids.append(instance_id);
        client.attr("get_waiter")("instance_status_ok").attr("wait")("InstanceIds"_a = ids);
        Logger::of(self).debug("AWS stated Worker is ready");
    }
    return pair(machine, success());
}

// response.get(key) of a mapping, None for anything else.
nb::object get_item(nb::handle mapping, const char* key) {
    if (!PyDict_Check(mapping.ptr())) return nb::none();
    return nb::borrow(mapping).attr("get")(key);
}

}  // namespace

NVX_LAUNCH_NODE(aws_launch_node) {
    try {
        return launch(self, instance_type_def, instance_config, username, dry_run, wait_until_cloud_provider_ready);
    } catch (nb::python_error& e) {
        if (!e.matches(import_attr("botocore.exceptions", "ClientError"))) throw;
        nb::object error = get_item(e.value().attr("response"), "Error");
        nb::object code = get_item(error, "Code");
        nb::object result = global("OPResult");
        nb::object codes = global("OPResultErrorCode");
        auto is = [&](const char* text) { return PyUnicode_Check(code.ptr()) && code.equal(nb::str(text)); };
        if (is("DryRunOperation"))
            return pair(nb::none(), result("error"_a = true, "error_code"_a = codes.attr("DRY_RUN_OPERATION")));
        if (is("OptInRequired")) {
            Logger::of(self).error("Exception occurred when starting Worker", exc_info(e));
            return pair(nb::none(), result("error"_a = true, "error_code"_a = codes.attr("OPT_IN_REQUIRED")));
        }
        Logger::of(self).error("Exception occurred when tyring to starting Worker", exc_info(e));
        return pair(nb::none(), result("error"_a = true, "msg"_a = get_item(error, "Message")));
    }
}

}  // namespace nvx::cloud_machine
