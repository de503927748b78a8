// UserHub: provisioning of platform users on the identity manager that serves
// the region's cloud (a new one for every operation).
#include "user_hub.hpp"

namespace nvx::user_hub {

namespace {

// Carries out user, credential and instance profile operations through an identity manager
// obtained afresh for each one. Each operation gets it from manager_for, which goes through the
// object's own _get_iam_manager, where the region's cloud picks the class. Creating a user or
// credentials reports an ordinary failure as None with an error result built by failed(). The
// organization config and instance profile lookups raise instead, or return None with a warning
// for the outcomes they expect.
constexpr const char* check_credentials = "An error occurred. Please check your credentials and try again";

// The logged error and the pair of None and an error result built from the exception being handled.
nb::object failed(nb::handle self, nb::python_error& e) {
    // The caller gets this fixed text whatever went wrong; the exception itself goes to the log
    // and to the result's exc_info.
    nb::str msg(check_credentials);
    {
        Handling handling(e);
        Logger::of(self).error(msg, exc_info_handled());
    }
    // The scope above has ended, so the exception is set up again while OPResult is built with
    // exc_info on.
    Handling handling(e);
    return pair(nb::none(), global("OPResult")("msg"_a = msg, "exc_info"_a = true));
}

// Looked up on the object at each call, so a replaced _get_iam_manager serves every operation.
nb::object manager_for(nb::handle self, nb::handle region, nb::handle auth) {
    return self.attr("_get_iam_manager")(region, auth);
}

}  // namespace

NVX_DEF(hub_init, "", (self)) {
    self.attr("logger") = global("logging").attr("getLogger")("UserHub");
    return nb::none();
}

NVX_DEF(hub_get_iam_manager, "IAMManager", (self), (region, "CloudRegion"), (auth, "CloudAuth")) {
    nb::object cloud = region.attr("cloud");
    // The cloud is judged before the credentials: another cloud raises NotImplementedError
    // whatever `auth` is, while AWS with credentials of another class fails the check before a
    // manager is built.
    if (equals(cloud, nb::str("AWS"))) {
        // The class is the error's argument, as `assert ..., type(auth)` gives it.
        check_that([&] { return is_instance(auth, global("AWSCloudAuth")); },
                   [&] { return nb::borrow(Py_TYPE(auth.ptr())); });
        return global("AWSIAMManager")(region, auth);
    }
    raise_text(PyExc_NotImplementedError, (Text() << "Norvane AI Region " << cloud << " is not supported").done());
}

NVX_DEF(hub_create_nvx_user, "Tuple[Optional[CloudUser], OPResult]", (self), (region, "CloudRegion"),
        (auth, "CloudAuth"), (username, "str"), (email, "str"), (is_nvx_admin, "bool", false)) {
    // Outside the try: an unsupported region or wrong credentials raise to the caller here, while
    // hub_create_user_auth makes its manager inside the try.
    nb::object manager = manager_for(self, region, auth);
    Logger::of(self).info(nb::str("Creating new user started"));
    try {
        // The users' group and its policies, replaced by the administrators' for an administrator: each goes
        // into its own group only.
        nb::object group = self.attr("NVX_USER_GROUP");
        // Read for administrators too, so a failure here also ends the creation of an
        // administrator.
        nb::object policy_arns = manager.attr("get_default_user_policies")();
        if (truthy(is_nvx_admin)) {
            group = self.attr("NVX_ADMIN_GROUP");
            policy_arns = manager.attr("get_default_admin_policies")();
        }
        Logger::of(self).debug((Text() << "Checking group: " << group << " if exists").done());
        // Asked first because IAM refuses to create a group whose name exists. Nothing is undone
        // when a later step fails; a repeated call finds the group and goes on from there.
        if (!truthy(manager.attr("has_group")(group))) {
            Logger::of(self).debug((Text() << "group: " << group << " will be created").done());
            manager.attr("create_group")(group);
        }
        // Attached on every call, also to a group that already existed, so a policy newly added to
        // the defaults reaches the group with the next user.
        for (nb::handle arn : policy_arns) {
            check_signals();
            manager.attr("attach_group_policy")(group, arn);
        }
        nb::object user = manager.attr("get_user")(username);
        // An existing user is taken as it is, and `email` is then not used.
        if (!truthy(user)) {
            Logger::of(self).debug((Text() << "Creating user : " << username).done());
            user = manager.attr("create_user")(username, email);
        }
        // Needs both the group and the user, so it comes after the two checks that create them.
        manager.attr("add_user_to_group")(username, group);
        Logger::of(self).info(nb::str("Creating new user finished"));
        return pair(user, success());
    } catch (nb::python_error& e) {
        // An exception that is not ordinary leaves as it came, neither logged nor turned into a
        // result.
        rethrow_unless_ordinary(e);
        return failed(self, e);
    }
}

NVX_DEF(hub_create_user_auth, "Tuple[Optional[CloudAuth], OPResult]", (self), (region, "CloudRegion"),
        (auth, "CloudAuth"), (user_name, "str")) {
    try {
        nb::object manager = manager_for(self, region, auth);
        return pair(manager.attr("create_auth")(user_name), success());
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        return failed(self, e);
    }
}

NVX_DEF(hub_who_am_i, "Tuple[Optional[CloudUser], OPResult]", (self), (region, "CloudRegion"), (auth, "CloudAuth")) {
    // The manager's own pair is passed on unchanged, and there is no catch: what it raises reaches
    // the caller.
    return manager_for(self, region, auth).attr("who_am_i")();
}

NVX_DEF(hub_get_user_org_config_resource_uri, "Optional[str]", (self), (region, "CloudRegion"), (auth, "CloudAuth")) {
    Logger::of(self).debug(nb::str("Getting user org config resource address "));
    nb::object manager = manager_for(self, region, auth);
    auto [user, result] = unpack<2>(manager.attr("who_am_i")());
    // A failed identity lookup raises here, while hub_get_my_instance_profile answers the same
    // case with a warning and None.
    if (!truthy(result.attr("success")))
        raise_text(PyExc_OSError, (Text() << "Unable to get user org config.\n" << result.attr("msg")).done());
    // A successful result may still come without a user. The group list is then empty, both
    // membership tests below fail, and the call ends with the warning and None without reading a
    // username.
    bool has_user = truthy(user);
    nb::object groups = has_user ? manager.attr("get_groups_for_user")(user.attr("username")) : nb::list();
    nb::object user_group = self.attr("NVX_USER_GROUP"), admin_group = self.attr("NVX_ADMIN_GROUP");
    if (!contains(groups, user_group) && !contains(groups, admin_group)) {
        Text warning;
        warning << "User: ";
        if (has_user) warning << user.attr("username");
        warning << " is not included in group : " << user_group << " or " << admin_group
                << ". No Organization config to use";
        Logger::of(self).warning(warning.done());
        return nb::none();
    }
    // Membership in either group admits the caller; the location is always the users' group's.
    return manager.attr("get_group_policy_resource_uri")(user_group, self.attr("NVX_GROUP_CONFIG_POLICY"));
}

NVX_DEF(hub_get_my_instance_profile, "Optional[str]", (self), (region, "CloudRegion"), (auth, "CloudAuth")) {
    Logger::of(self).debug(nb::str("Getting user instance profile name"));
    try {
        nb::object manager = manager_for(self, region, auth);
        auto [user, result] = unpack<2>(manager.attr("who_am_i")());
        if (!truthy(result.attr("success"))) {
            Logger::of(self).warning((Text() << "Unable to get user. message : " << result.attr("msg")).done());
            return nb::none();
        }
        // Success without a user fails this check, and the failure lands in the catch below
        // instead of reaching the username read.
        check_that([&] { return truthy(user); });
        // The name depends only on the format and the username, so a later call for the same user
        // finds the same profile. A format "p-{}" with the user "ann" would give "p-ann".
        nb::object name = self.attr("NVX_USER_INSTANCE_PROFILE_NAME_FORMAT").attr("format")(user.attr("username"));
        nb::object policy_arns = manager.attr("get_default_user_instance_profile_policies")();
        // A new profile is created with the policies; an existing one has them attached again, so
        // it follows changes in the defaults. The name is returned either way.
        if (!truthy(manager.attr("instance_profile_exists")(name)))
            manager.attr("create_instance_profile")(name, policy_arns);
        else manager.attr("attach_policy_to_instance_profile")(name, policy_arns);
        return name;
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        // The original exception is kept as the cause of the SystemError, so its details stay in
        // the traceback.
        raise_from(PyExc_SystemError, "Could not get instance profile name", e.value());
    }
}

}  // namespace nvx::user_hub
