// AWSIAMManager: IAM users, their groups and access keys, the caller's own
// identity, and the two converters of AWS replies into cloud users.
#include "user_hub.hpp"

namespace nvx::user_hub {

namespace {

// Carries out the AWS manager's work on users: IAM calls go through the client stored at
// construction, and the caller's own identity comes from the STS client. Replies are turned into
// user records by two static converters, one for IAM user entries and one for STS identities.
// Failures are handled differently by operation: a missing user becomes None, a failed group
// listing is logged, an ordinary identity failure becomes an error result, and creating users,
// keys or memberships lets the exception reach the caller.
nb::object user_from_reply(nb::handle self, nb::handle reply) {
    return self.attr("_get_user_from_aws_user_dict")(reply[nb::str("User")]);
}

// The "Error" record of a failed call's reply when it names a code: the
// exception's `response`, its "Error", and that record's "Code".
nb::object error_record(nb::handle exc) {
    // Each level is tested before it is read, since SDK errors raised without a service reply
    // carry no `response`. Requiring "Code" lets the identity call read it from a returned record
    // without a further check.
    if (!has_attr(exc, "response")) return nb::none();
    nb::object response = exc.attr("response");
    if (!contains(response, "Error")) return nb::none();
    nb::object error = response[nb::str("Error")];
    if (!contains(error, "Code")) return nb::none();
    return error;
}

// The AWS message of the record, or the fixed one when the record has none.
nb::object message_of(nb::handle error, nb::handle fixed) {
    // A record such as {"Code": "AccessDenied"} without a message gives the fixed text.
    return contains(error, "Message") ? nb::object(error[nb::str("Message")]) : nb::borrow(fixed);
}

// `code` is the name of an attribute of OPResultErrorCode, not its value; an unknown name raises
// here.
nb::object error_result(nb::handle msg, const char* code) {
    return global("OPResult")("error"_a = true, "msg"_a = msg, "error_code"_a = global("OPResultErrorCode").attr(code));
}

}  // namespace

// A name already in use makes IAM raise, and that error goes to the caller, so the existence check
// belongs before this call.
NVX_DEF(aws_create_user, "CloudUser", (self), (user_name, "str"), (email, "str")) {
    nb::dict email_tag;
    email_tag["Key"] = "Email";
    email_tag["Value"] = email;
    nb::list tags;
    tags.append(name_tag());
    tags.append(email_tag);
    nb::object reply = iam(self).attr("create_user")("UserName"_a = user_name, "Tags"_a = tags);
    Logger::of(self).debug((Text() << "AWS user " << user_name << " created").done());
    return user_from_reply(self, reply);
}

NVX_DEF(aws_get_user, "Optional[CloudUser]", (self), (user_name, "str")) {
    // The same client makes the call and supplies the exception class, because the SDK exposes its
    // modelled exceptions on the client.
    nb::object client = iam(self);
    nb::object reply;
    try {
        reply = client.attr("get_user")("UserName"_a = user_name);
    } catch (nb::python_error& e) {
        // Only a missing user becomes None. Throttling or a denied call is thrown on, so a caller
        // does not take it for absence and try to create the user.
        if (!is_instance(e.value(), client.attr("exceptions").attr("NoSuchEntityException"))) throw;
        {
            // The inner block keeps the error marked as handled just while the log call picks up
            // its traceback.
            Handling handling(e);
            Logger::of(self).error((Text() << "AWS user " << user_name << " not exists").done(), exc_info_handled());
        }
        return nb::none();
    }
    Logger::of(self).debug((Text() << "AWS user " << user_name << " exists").done());
    return user_from_reply(self, reply);
}

NVX_DEF(aws_add_user_to_group, "", (self), (user_name, "str"), (group_name, "str")) {
    iam(self).attr("add_user_to_group")("UserName"_a = user_name, "GroupName"_a = group_name);
    Logger::of(self).debug((Text() << "AWS user " << user_name << " added to group : " << group_name).done());
    return nb::none();
}

NVX_DEF(aws_get_groups_for_user, "List[str]", (self), (user_name, "str")) {
    // Declared outside the try so that names gathered before a failure survive: if the second page
    // fails, the first page's names are returned and the warning in the log is the only sign.
    nb::list names;
    try {
        nb::dict arguments;
        arguments["UserName"] = user_name;
        // Every page: a user's groups beyond IAM's first page count as well.
        walk_pages(iam(self).attr("list_groups_for_user"), arguments, "Groups", [&](nb::handle group) {
            names.append(group[nb::str("GroupName")]);
            // True would end the walk after the first group.
            return false;
        });
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        {
            Handling handling(e);
            Logger::of(self).warning(
                (Text() << "Exception occurred while getting groups of user : " << user_name).done(),
                exc_info_handled());
        }
    }
    return names;
}

NVX_DEF(aws_create_auth, "AWSCloudAuth", (self), (user_name, "str")) {
    Logger::of(self).debug((Text() << "Creating AWS Access key ID for user : " << user_name).done());
    // Every call makes a further key, and IAM limits how many a user may have, so a repeated call
    // can fail with an exception.
    nb::object reply = iam(self).attr("create_access_key")("UserName"_a = user_name);
    Logger::of(self).debug((Text() << "AWS Access key ID created for user : " << user_name).done());
    // The secret goes only into the returned record: never logged, never kept.
    nb::object key = reply[nb::str("AccessKey")];
    // IAM shows the secret only in the reply that creates the key, so this record is the caller's
    // one chance to keep it.
    return global("AWSCloudAuth")("aws_access_key_id"_a = key[nb::str("AccessKeyId")],
                                  "aws_secret_access_key"_a = key[nb::str("SecretAccessKey")]);
}

NVX_DEF(aws_who_am_i, "Tuple[Optional[CloudUser], OPResult]", (self)) {
    // The conversion is inside the try as well, so a reply lacking a field also ends as an error
    // result.
    try {
        nb::object reply = self.attr("sts_client").attr("get_caller_identity")();
        nb::object user = self.attr("_get_user_from_aws_sts_response_dict")(reply);
        // The user can be None beside a success result, when the ARN has no slash; callers should
        // judge failure by the OPResult.
        return pair(user, success());
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        nb::handle exc = e.value();
        // The SSO classes are imported only once a call has failed. They do not derive from
        // ClientError, so the branch further down would not catch them.
        if (is_instance(exc, import_attr("botocore.exceptions", "SSOTokenLoadError")) ||
            is_instance(exc, import_attr("botocore.exceptions", "UnauthorizedSSOTokenError"))) {
            nb::str fixed("UnauthorizedSSOTokenError occurred.");
            {
                Handling handling(e);
                Logger::of(self).error(fixed, exc_info_handled());
            }
            nb::object error = error_record(exc);
            return pair(nb::none(),
                        error_result(error.is_none() ? nb::object(fixed) : message_of(error, fixed), "SSO_ERROR"));
        }
        if (is_instance(exc, import_attr("botocore.exceptions", "ClientError"))) {
            nb::str fixed("Provided security credentials did not work");
            {
                Handling handling(e);
                Logger::of(self).error(fixed, exc_info_handled());
            }
            nb::object error = error_record(exc);
            nb::object msg = fixed;
            // AWS's own message is passed on for AccessDenied alone: a code of "ExpiredToken"
            // gives the fixed text instead.
            if (!error.is_none() && equals(error[nb::str("Code")], nb::str("AccessDenied")))
                msg = message_of(error, fixed);
            // Every refusal of the call carries ACCESS_DENIED, whatever AWS's code.
            return pair(nb::none(), error_result(msg, "ACCESS_DENIED"));
        }
        nb::str fixed("An error occurred. Please check your credentials and try again");
        {
            Handling handling(e);
            Logger::of(self).error(fixed, exc_info_handled());
        }
        // Held until the return, unlike the logging block above, so the error is still the handled
        // one while OPResult is built with exc_info.
        Handling handling(e);
        return pair(nb::none(), global("OPResult")("msg"_a = fixed, "exc_info"_a = true));
    }
}

NVX_DEF(aws_user_from_user_dict, "CloudUser", (user_dict, "dict")) {
    nb::str username = str(user_dict[nb::str("UserName")]);
    nb::object account_id = nb::none();
    // With one capture group findall returns the captured digits:
    // "arn:aws:iam::123456789012:user/dev1" gives ["123456789012"]. No match gives an empty list,
    // and the account stays None.
    nb::object matches = global("re").attr("findall")(R"(arn:aws:iam::(\d+):)", str(user_dict[nb::str("Arn")]));
    if (nb::len(matches) > 0) account_id = matches[nb::int_(0)];
    return global("CloudUser")(username, account_id);
}

NVX_DEF(aws_user_from_sts_dict, "Optional[CloudUser]", (response_dict, "dict")) {
    nb::str account_id = str(response_dict[nb::str("Account")]);
    nb::str arn = str(response_dict[nb::str("Arn")]);
    // The name is what follows the last slash, so paths and role names drop out:
    // "assumed-role/Admin/session1" gives "session1". The account root's ARN ends in ":root"
    // without a slash and gives None.
    nb::object position = global("CoreTextUtil").attr("get_last_index_of")(arn, "/");
    if (position.is_none()) return nb::none();
    // Builds the Python slice arn[position + 1:]. Both C API calls return a null pointer with an
    // error set on failure, which the checks turn into a C++ exception.
    nb::object start = nb::steal(PyNumber_Add(position.ptr(), nb::int_(1).ptr()));
    if (!start.is_valid()) throw nb::python_error();
    nb::object after = nb::steal(PySlice_New(start.ptr(), Py_None, Py_None));
    if (!after.is_valid()) throw nb::python_error();
    nb::object username = arn[after];
    return global("CloudUser")(username, account_id);
}

}  // namespace nvx::user_hub
