// The AWS SDK session of an AWS cloud account (AWSCloudAuth), for the modules
// that make their own clients (node management, IAM users).
#pragma once

#include "nvx/nvx.hpp"

namespace nvx {

// boto3.session.Session for the account: its named profile alone when it has
// one (keys, role or SSO set-up then come from the AWS configuration, and the
// keys the account may also hold are not read), else its keys and token.
inline nb::object aws_session_of(nb::handle auth) {
    using namespace nb::literals;
    nb::object session_type = import_attr("boto3.session", "Session");
    nb::object profile = auth.attr("aws_profile");
    if (truthy(profile)) return session_type("profile_name"_a = profile);
    return session_type("aws_access_key_id"_a = auth.attr("aws_access_key_id"),
                        "aws_secret_access_key"_a = auth.attr("aws_secret_access_key"),
                        "aws_session_token"_a = auth.attr("aws_session_token"));
}

}  // namespace nvx
