// AWSNodeManager: EC2 key pairs, tagged with the platform user's name. The key material is
// handed back only: never written, logged or kept here.
#include "node_management.hpp"

namespace nvx::cloud_machine {

// Returns the private key text with a success result, or None with a failed OPResult when EC2
// refuses the request. EC2 gives out the private key only in this reply, so a caller that drops it
// cannot ask for it again.
NVX_DEF(aws_create_key_pair, "Tuple[Optional[str], OPResult]", (self), (key_pair_name, "str"),
        (username, "Optional[str]", nvx::none_value)) {
    // A tag value cannot be None, so a missing name is tagged "Unknown"; an empty string is passed
    // on as it is.
    username = username.is_none() ? nb::object(nb::str("Unknown")) : nb::borrow(username);
    try {
        nb::object client = self.attr("_get_client")();
        nb::list tags;
        tags.append(ec2_tag("norvane_username", username));
        nb::object reply = client.attr("create_key_pair")("KeyName"_a = key_pair_name,
                                                          "TagSpecifications"_a = ec2_tagging("key-pair", tags));
        return pair(reply["KeyMaterial"], success());
    } catch (nb::python_error& e) {
        // Only an error reply from the service becomes a result; a lost connection, for example,
        // still raises.
        if (!e.matches(import_attr("botocore.exceptions", "ClientError"))) throw;
        Handling handling(e);
        Logger::of(self).error((Text() << "Exception occurred when tyring to create key_pair_name: " << key_pair_name
                                       << " username: " << username)
                                   .done(),
                               exc_info_handled());
        // The provider's message; a reply without one (not an EC2 error form) gives the error's own text.
        nb::object response = e.value().attr("response");
        // Each missing part has a fallback: without "Error" the empty dict leads to the
        // exception's text as message and None as code, hence to the plain result below.
        nb::object error = contains(response, "Error") ? nb::object(response["Error"]) : nb::dict();
        nb::object msg = contains(error, "Message") ? nb::object(error["Message"]) : nb::object(str(e.value()));
        nb::object code = contains(error, "Code") ? nb::object(error["Code"]) : nb::none();
        nb::object result;
        // Only this code is passed on as an error_code; a duplicate key name, for example, reaches
        // the caller as message text alone.
        if (!code.is_none() && code.equal(nb::str("UnauthorizedOperation")))
            result = global("OPResult")("error"_a = true, "msg"_a = msg,
                                        "error_code"_a = global("OPResultErrorCode").attr("UNAUTHORIZED_OPERATION"));
        else result = global("OPResult")("error"_a = true, "msg"_a = msg);
        return pair(nb::none(), result);
    }
}

// Unlike creation, a refusal by EC2 is not turned into a result here: the ClientError goes up to
// the caller.
NVX_DEF(aws_delete_key_pair, "", (self), (key_pair_name, "str")) {
    self.attr("_get_client")().attr("delete_key_pair")("KeyName"_a = key_pair_name);
    return nb::none();
}

}  // namespace nvx::cloud_machine
