// AWSNodeManager: listing, starting, stopping and terminating workers; instance types.
// Each operation takes a new EC2 client and sends one request; provider errors reach the caller.
#include "node_management.hpp"

namespace nvx::cloud_machine {

namespace {

nb::object client_of(nb::handle self) { return self.attr("_get_client")(); }

// [instance_id], the one instance a request names.
nb::list instance_ids(nb::handle instance_id) {
    nb::list ids;
    ids.append(instance_id);
    return ids;
}

// EC2 reads "*" and "?" in a filter value as wildcards and "\" as their escape: the user's name is
// matched as written, so a name such as "*" or "ann?" does not list other users' workers.
nb::object literal_filter_value(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) return nb::borrow(text);
    nb::object value = nb::borrow(text);
    for (auto [from, to] : {std::pair{"\\", "\\\\"}, std::pair{"*", "\\*"}, std::pair{"?", "\\?"}}) {
        value = checked(PyUnicode_Replace(value.ptr(), nb::str(from).ptr(), nb::str(to).ptr(), -1));
    }
    return value;
}

// The first catalogue entry of the instance's type, searched from the start each time; None when missing.
nb::object catalogue_entry(nb::handle instance_type) {
    nb::object catalogue = global("CloudInstances").attr("instance_type_list");
    for (nb::handle entry : catalogue) {
        int same = PyObject_RichCompareBool(entry.attr("instance_type").ptr(), instance_type.ptr(), Py_EQ);
        if (same < 0) throw nb::python_error();
        if (same) return nb::borrow(entry);
    }
    return nb::none();
}

// "running" -> "Running", "shutting-down" -> "Shutting-down": the AWS values of NodeState.
nb::object state_text(nb::handle name) {
    nb::object first = name[nb::slice(nb::none(), nb::int_(1), nb::none())];
    nb::object rest = name[nb::slice(nb::int_(1), nb::none(), nb::none())];
    return first.attr("upper")() + rest.attr("lower")();
}

nb::object machine_of(nb::handle self, nb::handle instance) {
    nb::object type_def = catalogue_entry(instance["InstanceType"]);
    nb::object state = state_text(instance["State"]["Name"]);

    nb::object uuid = nb::str("-"), name = nb::str("-");
    if (contains(instance, "Tags")) {
        for (nb::handle tag : instance["Tags"]) {
            nb::object key = tag["Key"];
            if (key.equal(nb::str("norvane_uuid"))) uuid = tag["Value"];
            if (key.equal(nb::str("Name"))) name = tag["Value"];
        }
    }

    // A public name of 4 characters or fewer is no address: the private one is used.
    nb::object dns = str(instance["PublicDnsName"]);
    if (nb::len(dns) <= 4) dns = str(instance["PrivateDnsName"]);

    nb::object profile = nb::none();
    if (contains(instance, "IamInstanceProfile"))
        profile =
            global("ObjectMetaTextUtil").attr("get_profile_name_from_arn")(str(instance["IamInstanceProfile"]["Arn"]));
    nb::object key_pair = contains(instance, "KeyName") ? nb::object(str(instance["KeyName"])) : nb::none();

    check(!type_def.is_none());
    return global("AWSCloudMachine")(
        "region"_a = self.attr("region"), "instance_id"_a = instance["InstanceId"], "instance_type_def"_a = type_def,
        "uuid"_a = uuid, "name"_a = name, "dns_address"_a = dns,
        "state"_a = global("NodeState").attr("from_aws_value")(state), "instance_profile_name"_a = profile,
        "key_pair_name"_a = key_pair, "instance_config"_a = nb::none());
}

}  // namespace

NVX_DEF(aws_list_instances, "Tuple[Optional[List[CloudMachine]], OPResult]", (self)) {
    nb::object client = client_of(self);
    nb::dict filter;
    filter["Name"] = "tag:norvane_username";
    nb::list values;
    values.append(literal_filter_value(self.attr("username")));
    filter["Values"] = values;
    nb::list filters;
    filters.append(filter);
    // One page: a continuation token in the reply is not followed.
    nb::object reply = client.attr("describe_instances")("Filters"_a = filters);

    nb::list machines;
    for (nb::handle reservation : reply["Reservations"]) {
        for (nb::handle instance : reservation["Instances"]) {
            check_signals();
            machines.append(machine_of(self, instance));
        }
    }
    return pair(machines, success());
}

NVX_DEF(aws_start_node, "", (self), (instance_id, "str"), (wait_until_cloud_provider_ready, "", false),
        (reboot, "", false)) {
    nb::object client = client_of(self);
    const char* request = truthy(reboot) ? "reboot_instances" : "start_instances";
    nb::object reply = client.attr(request)("InstanceIds"_a = instance_ids(instance_id), "DryRun"_a = false);
    Logger::of(self).debug(reply);
    if (truthy(wait_until_cloud_provider_ready)) {
        const Logger logger = Logger::object(self.attr("logger"));
        logger.debug("Waiting until AWS states Worker is ready");
        // The caller cannot tell a failed wait from a completed one: the error line is all that remains.
        or_else_with(
            [&] {
                client.attr("get_waiter")("instance_status_ok")
                    .attr("wait")("InstanceIds"_a = instance_ids(instance_id));
                logger.debug("AWS stated Worker is ready");
            },
            [&](nb::python_error& e) {
                Handling handling(e);
                logger.error("AWS wait failed.", exc_info_handled());
            });
    }
    return nb::none();
}

NVX_DEF(aws_stop_node, "", (self), (instance_id, "str")) {
    nb::object reply = client_of(self).attr("stop_instances")(
        "InstanceIds"_a = instance_ids(instance_id), "Hibernate"_a = false, "DryRun"_a = false, "Force"_a = true);
    Logger::of(self).debug(reply);
    return nb::none();
}

// The stop reason means nothing to EC2: the same request is sent whatever it holds.
NVX_DEF(aws_terminate_node, "OPResult", (self), (instance_id, "str"), (stop_reason, "Optional[str]", nvx::none_value)) {
    nb::object reply =
        client_of(self).attr("terminate_instances")("InstanceIds"_a = instance_ids(instance_id), "DryRun"_a = false);
    Logger::of(self).debug(reply);
    return success();
}

// The AWS node manager offers no instance types of its own.
NVX_DEF(aws_list_instance_types, "Tuple[List[CloudInstanceTypeDef], OPResult]", (self)) {
    return pair(nb::list(), success());
}

}  // namespace nvx::cloud_machine
