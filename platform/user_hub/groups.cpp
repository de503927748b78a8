// AWSIAMManager: groups, their managed policies, and the address held as the
// resource of a group's policy.
#include "user_hub.hpp"

namespace nvx::user_hub {

namespace {

// The marker of the next page, or None on the last page.
nb::object next_marker(nb::handle reply) {
    // Both keys are tested before they are read, so a reply without them ends the walk instead of
    // raising. {"IsTruncated": True, "Marker": "m1"} gives "m1"; with IsTruncated False the result
    // is None even if a Marker is present.
    if (!contains(reply, "IsTruncated") || !truthy(reply[nb::str("IsTruncated")])) return nb::none();
    if (!contains(reply, "Marker")) return nb::none();
    return reply[nb::str("Marker")];
}

nb::object call_with(nb::handle list, nb::handle arguments) {
    // A fresh dict per call: a page's arguments are never changed afterwards.
    nb::object keywords = checked(PyDict_Copy(arguments.ptr()));
    // The dict's entries become keyword arguments: {"GroupName": "g"} calls list(GroupName="g").
    return checked(PyObject_Call(list.ptr(), nb::tuple().ptr(), keywords.ptr()));
}

}  // namespace

// Read to the last page: a group reported missing because it lies beyond the
// first page would then be refused as existing.
bool walk_pages(nb::handle list, nb::handle arguments, const char* items,
                const std::function<bool(nb::handle)>& visit) {
    // The first request carries the arguments as given, without a Marker.
    nb::object reply = call_with(list, arguments);
    for (;;) {
        // The first entry that `visit` accepts ends the walk, and no further page is requested.
        for (nb::handle entry : reply[nb::str(items)])
            if (visit(entry)) return true;
        // Only the marker decides whether to go on, so an empty page in the middle does not end
        // the walk.
        nb::object marker = next_marker(reply);
        if (marker.is_none()) return false;
        check_signals();
        // Built from the original arguments each time, so filters such as GroupName are repeated
        // on every page and only the Marker changes.
        nb::dict next = nb::borrow<nb::dict>(checked(PyDict_Copy(arguments.ptr())));
        next["Marker"] = marker;
        reply = call_with(list, next);
    }
}

namespace {

nb::str policy_warning(nb::handle group_name, nb::handle policy) {
    return (Text() << "Exception while getting group policy. group_name: " << group_name
                   << " , policy_name : " << policy)
        .done();
}

// `state` brings its own leading space, as in " exists".
nb::str policy_line(nb::handle group_name, nb::handle policy_arn, const char* state) {
    return (Text() << "AWS Group : " << group_name << "  Policy: " << policy_arn << state).done();
}

// The ARN of the first attached policy whose ARN, then name, equals `policy_arn`, page by page; None when none does.
nb::object find_attached_policy(nb::handle self, nb::handle group_name, nb::handle policy_arn) {
    nb::dict arguments;
    arguments["GroupName"] = group_name;
    nb::object found = nb::none();
    walk_pages(iam(self).attr("list_attached_group_policies"), arguments, "AttachedPolicies", [&](nb::handle entry) {
        nb::object arn = entry[nb::str("PolicyArn")];
        // The name is read only when the ARN differs. With the argument "ReadOnly", an entry named
        // "ReadOnly" matches and its ARN is what comes back, which the later policy requests need.
        if (!equals(arn, policy_arn) && !equals(entry[nb::str("PolicyName")], policy_arn)) return false;
        found = arn;
        return true;
    });
    return found;
}

}  // namespace

NVX_DEF(aws_create_group, "", (self), (group_name, "str")) {
    // An IAM error, such as the one for a name already taken, reaches the caller, and the line
    // below is then not logged.
    iam(self).attr("create_group")("GroupName"_a = group_name);
    Logger::of(self).debug((Text() << "AWS Group Created " << group_name).done());
    return nb::none();
}

NVX_DEF(aws_has_group, "bool", (self), (group_name, "str")) {
    // IAM is asked for all groups and the name is compared here, exactly: "Admins" does not match
    // "admins". Errors of the listing reach the caller and are not taken as a missing group.
    bool found = walk_pages(iam(self).attr("list_groups"), nb::dict(), "Groups",
                            [&](nb::handle group) { return equals(group[nb::str("GroupName")], group_name); });
    if (found) {
        Logger::of(self).debug((Text() << "AWS Group " << group_name << " exists").done());
        return nb::bool_(true);
    }
    Logger::of(self).debug((Text() << "AWS Group " << group_name << " not exists").done());
    return nb::bool_(false);
}

NVX_DEF(aws_get_group_policy_resource_arn, "Optional[str]", (self), (group_name, "str"), (policy_name, "str")) {
    try {
        // This request reads an inline policy, stored in the group itself under a name; managed
        // policies attached by ARN are read by aws_get_group_policy_resource_uri.
        nb::object reply = iam(self).attr("get_group_policy")("GroupName"_a = group_name, "PolicyName"_a = policy_name);
        // Statement is read as a single object here, not as a list. A document of another shape
        // raises and ends in the warning and None.
        return reply[nb::str("PolicyDocument")][nb::str("Statement")][nb::str("Resource")];
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        {
            Handling handling(e);
            Logger::of(self).warning(policy_warning(group_name, policy_name), exc_info_handled());
        }
        return nb::none();
    }
}

NVX_DEF(aws_get_group_policy_resource_uri, "Optional[str]", (self), (group_name, "str"), (policy_arn, "str")) {
    nb::object found;
    try {
        // The lookup has its own try, so the log tells the cases apart: a debug line when the
        // policy is not attached, a warning with the exception when the lookup failed. The caller
        // gets None for both.
        found = find_attached_policy(self, group_name, policy_arn);
        if (!truthy(found)) {
            Logger::of(self).debug(policy_line(group_name, policy_arn, " NOT exists"));
            return nb::none();
        }
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        {
            Handling handling(e);
            Logger::of(self).warning(policy_warning(group_name, policy_arn), exc_info_handled());
        }
        return nb::none();
    }
    Logger::of(self).debug(policy_line(group_name, policy_arn, " exists"));
    try {
        // The found ARN, not the argument: a caller may name the policy by its name alone.
        nb::object client = iam(self);
        nb::object policy = client.attr("get_policy")("PolicyArn"_a = found);
        // A managed policy keeps its document per version, so it takes two requests: the first
        // gives the id of the default version, which is the one in force, and the second gives
        // that version's document.
        nb::object version_id = policy[nb::str("Policy")][nb::str("DefaultVersionId")];
        nb::object version = client.attr("get_policy_version")("PolicyArn"_a = found, "VersionId"_a = version_id);
        // Only the first statement is used; an empty list raises and ends in the catch below.
        nb::object statement =
            version[nb::str("PolicyVersion")][nb::str("Document")][nb::str("Statement")][nb::int_(0)];
        nb::object resource = statement[nb::str("Resource")];
        nb::object text = PyUnicode_Check(resource.ptr()) ? resource : nb::object(str(resource));
        // Still inside the try, so a failed conversion also gives a warning and None.
        return global("ObjectMetaTextUtil").attr("convert_s3_arn_to_s3_uri")(text);
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        {
            Handling handling(e);
            Logger::of(self).warning(policy_warning(group_name, policy_arn), exc_info_handled());
        }
        return nb::none();
    }
}

NVX_DEF(aws_attach_group_policy, "", (self), (group_name, "str"), (policy_arn, "str")) {
    // IAM takes the policy's ARN here, so a bare name, which the lookup above accepts, will not
    // do. Errors reach the caller before anything is logged.
    iam(self).attr("attach_group_policy")("GroupName"_a = group_name, "PolicyArn"_a = policy_arn);
    Logger::of(self).debug(
        (Text() << "AWS Group policy attached. Group: " << group_name << " - Policy : " << policy_arn).done());
    return nb::none();
}

}  // namespace nvx::user_hub
