// cloud_settings: the user's cloud accounts (CloudSettings) and their manager
// (CloudSettingsManager), which keeps the list and the default index in the
// settings file through its core_settings (the module's core_settings_glbl when
// the manager is made), read and written at each call. Deleting an account before
// the default lowers the stored index, so the default stays the same account;
// deleting the default makes the first account left the default. Access keys are
// kept as the settings file holds them and never logged. An account's region is
// resolved by nvx::cloud::find_region (cloud/common/region_lookup.cpp).
#include "nvx/nvx.hpp"
#include "cloud/common/region_lookup.hpp"

#include <cstring>

namespace nvx::cloud_settings {

namespace {

nb::object none() { return nb::none(); }

// CloudSettings

// The settings keys in the order they are written, and the field each holds.
struct Key {
    const char* key;
    const char* field;
};
// Both to_conf_dict and from_conf_dict walk this table, and from_conf_dict passes `field` as a
// keyword of the constructor, so a new entry needs a parameter and an attribute of that same name
// in settings_init. The region is the one entry whose two names differ: the file's cloud_region
// holds the region's name, while the attribute cloud_region holds the resolved region object.
constexpr Key conf_keys[] = {{"cloud", "cloud"},           {"cloud_region", "cloud_region_name"},
                             {"profile", "profile"},       {"account_id", "account_id"},
                             {"user_name", "user_name"},   {"access_key", "access_key"},
                             {"secret_key", "secret_key"}, {"instance_profile_name", "instance_profile_name"},
                             {"mfa_device", "mfa_device"}};

// Parameters after self: cloud, profile, account_id, user_name, access_key,
// secret_key, cloud_region_name, instance_profile_name, mfa_device.
NVX_DEF(settings_init, "", (self), (cloud, "str", "AWS"), (profile, "Optional[str]", nvx::none_value),
        (account_id, "Optional[str]", nvx::none_value), (user_name, "Optional[str]", nvx::none_value),
        (access_key, "Optional[str]", nvx::none_value), (secret_key, "Optional[str]", nvx::none_value),
        (cloud_region_name, "Optional[str]", nvx::none_value),
        (instance_profile_name, "Optional[str]", nvx::none_value), (mfa_device, "Optional[str]", nvx::none_value)) {
    // The plain fields go in first because the region lookup and the credentials below read them
    // back through self, not from the parameters.
    self.attr("cloud") = cloud;
    self.attr("profile") = profile;
    self.attr("account_id") = account_id;
    self.attr("user_name") = user_name;
    self.attr("access_key") = access_key;
    self.attr("secret_key") = secret_key;
    self.attr("instance_profile_name") = instance_profile_name;
    self.attr("mfa_device") = mfa_device;
    self.attr("cloud_auth") = nb::none();
    self.attr("cloud_region_name") = cloud_region_name;
    // Needed before the call below, which returns without touching cloud_region when no region
    // name is given; the attribute would otherwise be missing, and get_for_region reads it on the
    // accounts it walks.
    self.attr("cloud_region") = nb::none();
    // The region first: a record that fails both reports the region.
    self.attr("set_cloud_settings_cloud_region")();
    nb::object auth = global("AWSCloudAuth");
    profile = self.attr("profile");
    // A profile wins over a key pair when both are given. The test is for truth, so an empty
    // profile counts as none and falls through to the keys.
    if (truthy(profile)) {
        self.attr("cloud_auth") = auth("aws_profile"_a = profile);
    } else {
        nb::object key_id = self.attr("access_key"), secret = self.attr("secret_key");
        // Both halves of the pair are required: an access key without its secret raises just like
        // no key at all.
        if (key_id.is_none() || secret.is_none()) raise(PyExc_OSError, "AWS local profile or NVX profile is not valid");
        self.attr("cloud_auth") = auth("aws_access_key_id"_a = key_id, "aws_secret_access_key"_a = secret);
    }
    return none();
}

NVX_DEF(settings_is_ready, "bool", (self)) {
    nb::object auth = self.attr("cloud_auth");
    // Missing credentials count as ready; otherwise the credentials object answers afresh at each
    // access.
    if (auth.is_none()) return nb::bool_(true);
    return auth.attr("is_ready");
}

// The region of any cloud: an AWS account names an AWS region, which the
// available list (Kubernetes regions only) does not hold.
NVX_DEF(set_cloud_region, "", (self)) {
    nb::object name = self.attr("cloud_region_name");
    // Without a name cloud_region keeps the value it has, which is None while the constructor
    // runs. Changing cloud_region_name later does not move cloud_region by itself; this method has
    // to be called again.
    if (name.is_none()) return none();
    self.attr("cloud_region") = cloud::find_region(nb::object(self.attr("cloud")), name);
    return none();
}

NVX_DEF(to_conf_dict, "dict", (self)) {
    nb::dict out;
    for (const Key& k : conf_keys) {
        nb::object value = self.attr(k.field);
        // The test is for truth, so None and an empty text both leave no key, and reading the dict
        // back gives None for either (or "AWS" for the cloud).
        if (truthy(value)) out[k.key] = value;
    }
    return out;
}

NVX_DEF(from_conf_dict, "Optional['CloudSettings']", (config_dict, "Optional[dict]")) {
    nb::handle d = config_dict;
    if (d.is_none()) return none();
    nb::dict kwargs;
    for (const Key& k : conf_keys) {
        nb::object value;
        if (contains(d, k.key)) {
            nb::object given = d[k.key];
            // A value of another type is turned into text: an account id held as the number 1234
            // becomes "1234", so it gives the same key tuple and hash as an account made with the
            // text.
            value = PyUnicode_Check(given.ptr()) ? given : nb::object(str(given));
        } else {
            // The cloud's default is repeated from the constructor because every field is passed
            // as a keyword below, and a None passed that way would replace the constructor's
            // default rather than select it.
            value = std::strcmp(k.key, "cloud") == 0 ? nb::object(nb::str("AWS")) : nb::none();
        }
        kwargs[k.field] = value;
    }
    // The constructor runs in full, region lookup and credentials included, so a record it rejects
    // raises from here instead of giving None. get_default turns that into a logged warning;
    // get_list lets it through to its caller.
    return global("CloudSettings")(**kwargs);
}

NVX_DEF(settings_key, "", (self)) {
    // These five values are the account's identity. The key pair, instance profile and MFA device
    // stay out, so an account whose keys were replaced is still equal to its stored record and
    // delete_config finds it.
    return nb::make_tuple(self.attr("cloud"), self.attr("cloud_region_name"), self.attr("profile"),
                          self.attr("account_id"), self.attr("user_name"));
}

NVX_DEF(settings_hash, "int", (self)) {
    // Python salts the hashes of texts per process unless PYTHONHASHSEED fixes the seed, so this
    // value, and the unique_id made from it, holds within one run and can differ in the next.
    Py_hash_t h = PyObject_Hash(nb::object(self.attr("_CloudSettings__key")()).ptr());
    if (h == -1 && PyErr_Occurred()) throw nb::python_error();
    return nb::int_(static_cast<long long>(h));
}

NVX_DEF(unique_id, "str", (self)) { return str(self.attr("__hash__")()); }

NVX_DEF(settings_eq, "bool", (self), (other)) {
    // Comparing with None or another type raises instead of giving False, so a caller has to rule
    // out None before using ==, as delete_config does.
    if (!nb::isinstance(other, global("CloudSettings")))
        raise(PyExc_AttributeError, "'other' must be type of CloudSettings");
    // Equality goes through the hash texts, so it follows the fields listed in settings_key; a
    // field added there changes equality and hash together.
    return nb::bool_(nb::object(self.attr("unique_id")).equal(other.attr("unique_id")));
}

// CloudSettingsManager

NVX_DEF(manager_init, "", (self)) {
    self.attr("core_settings") = global("core_settings_glbl");
    self.attr("logger") = global("get_logger")(global("Log").attr("CORE"));
    // Last, because _startup reads the two attributes above: core_settings for the default account
    // and logger to report a failure.
    self.attr("_startup")();
    return none();
}

// A failure is logged with its traceback, for the handled exception.
void log_failure(nb::handle self, const char* level, nb::python_error& e, const char* message) {
    // Made before the log call, since exc_info_handled() takes no argument and finds the exception
    // through the handled state.
    Handling handling(e);
    Logger::of(self).at(level, message, exc_info_handled());
}

NVX_DEF(startup, "", (self)) {
    try {
        // get_default_cloud_settings logs its own ordinary failures and returns None, so an
        // unreadable record gives a warning there, while credentials that fail to get ready give
        // the error logged below. The test for None credentials keeps clear of the check in
        // _startup_with.
        nb::object settings = self.attr("get_default_cloud_settings")();
        if (!settings.is_none() && !nb::object(settings.attr("cloud_auth")).is_none())
            self.attr("_startup_with")(settings);
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        log_failure(self, "error", e, "Could not startup CloudSettingsManager");
    }
    return none();
}

NVX_DEF(startup_with, "", (self), (cloud_settings, "CloudSettings")) {
    nb::object auth = cloud_settings.attr("cloud_auth");
    check(!auth.is_none());
    try {
        auth.attr("get_ready")();
    } catch (nb::python_error& e) {
        // An SSOError is logged and dropped, so the caller goes on with an account whose get_ready
        // did not finish. Other exceptions continue to _startup, which logs the ordinary ones, or
        // through from_profile to its caller.
        if (!e.matches(global("SSOError"))) throw;
        Logger::of(self).warning("SSO Login feature is disabled.");
    }
    return none();
}

NVX_DEF(from_profile, "CloudSettings", (self), (profile, "str")) {
    // The new account has no region and is not added to the stored list; keeping it takes a call
    // of set_cloud_config_list.
    nb::object settings = global("CloudSettings")("profile"_a = profile);
    self.attr("_startup_with")(settings);
    return settings;
}

NVX_DEF(get_default, "Optional[CloudSettings]", (self)) {
    try {
        nb::object d = self.attr("core_settings").attr("cloud_default_config");
        if (d.is_none()) return none();
        return global("CloudSettings").attr("from_conf_dict")(d);
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        log_failure(self, "warning", e, "Could not get default cloud settings");
    }
    return none();
}

NVX_DEF(get_list, "List[CloudSettings]", (self)) {
    nb::list out;
    // New objects are built at each call, so changing one changes nothing in the settings file
    // until the list is given to set_cloud_config_list.
    nb::object stored = self.attr("core_settings").attr("cloud_config_list");
    if (!truthy(stored)) return out;
    nb::object reader = global("CloudSettings").attr("from_conf_dict");
    for (nb::handle d : stored) {
        nb::object settings = reader(d);
        if (!settings.is_none()) out.append(settings);
    }
    return out;
}

NVX_DEF(get_for_region, "Optional[CloudSettings]", (self), (region, "CloudRegion")) {
    if (!truthy(self.attr("get_cloud_config_list")())) return none();
    for (nb::handle settings : self.attr("get_cloud_config_list")()) {
        nb::object same =
            checked(PyObject_RichCompare(nb::object(settings.attr("cloud_region")).ptr(), region.ptr(), Py_EQ));
        // The loop variable is a borrowed handle into a list that goes away on return, so the
        // account needs a reference of its own. With several accounts in one region, the first in
        // stored order is returned.
        if (truthy(same)) return nb::borrow(settings);
    }
    return none();
}

NVX_DEF(set_list, "", (self), (cloud_settings_list, "List[CloudSettings]"),
        (default_index, "Optional[int]", nvx::none_value)) {
    nb::list dicts;
    // The records are all converted before the first write, so a to_conf_dict that raises leaves
    // the stored list and index as they were.
    for (nb::handle settings : cloud_settings_list) dicts.append(settings.attr("to_conf_dict")());
    self.attr("core_settings").attr("cloud_config_list") = dicts;
    // The test is for None, not truth, because 0 is a valid index and has to be written. None
    // keeps the stored index, which delete_config relies on when the default need not move.
    if (!default_index.is_none()) self.attr("core_settings").attr("cloud__default_config_index") = default_index;
    return none();
}

// The default keeps pointing at the same account: deleting one before it moves it down by one.
NVX_DEF(delete_config, "bool", (self), (cloud_settings, "CloudSettings")) {
    nb::handle wanted = cloud_settings;
    check(!wanted.is_none(), "You must provide a cloud settings to delete");
    nb::object working = self.attr("get_cloud_config_list")();
    nb::object default_index = self.attr("core_settings").attr("cloud__default_config_index");
    Py_ssize_t position = -1;
    Py_ssize_t i = 0;
    for (nb::handle settings : self.attr("get_cloud_config_list")()) {
        if (nb::borrow(settings).equal(wanted)) {
            position = i;
            break;
        }
        ++i;
    }
    // Nothing has been written yet, so an unknown account leaves the settings as they were.
    if (position < 0) return nb::bool_(false);
    // list.remove drops the first equal element, which is the entry the loop stopped at, since
    // both go by __eq__ in the same order.
    working.attr("remove")(wanted);
    nb::object at = nb::int_(position);
    nb::object new_index = nb::none();
    // With four accounts and a default of 2, deleting 0 gives 0 < 2 and a new index of 1; deleting
    // 3 leaves new_index None, so the stored 2 stays; deleting 2 itself gives 0. A stored None
    // equals no position and skips both branches.
    if (at.equal(default_index)) {
        // Tested after the removal, so -1 is stored when the deleted account was the last one
        // left.
        new_index = nb::int_(truthy(working) ? 0 : -1);
    } else if (!default_index.is_none()) {
        int before = PyObject_RichCompareBool(at.ptr(), default_index.ptr(), Py_LT);
        // A negative result means the comparison raised; the pending Python exception is passed on
        // before anything is saved.
        if (before < 0) throw nb::python_error();
        if (before) new_index = default_index.attr("__sub__")(1);
    }
    self.attr("set_cloud_config_list")(working, new_index);
    return nb::bool_(true);
}

}  // namespace

void define(nb::module_& m) {
    {
        ClassStatement c(m, "CloudSettings", {},
                         "One cloud account's configuration: the cloud, an AWS profile or access key pair, account\n"
                         "id, user name, region, instance profile and MFA device, and the credentials they give\n"
                         "(`cloud_auth`). Accounts compare equal on cloud, region, profile, account id and user.\n\n"
                         "Raises OSError when neither a profile nor both keys are given.");
        c.def("__init__", "settings_init"_def)
            .def("is_ready", "settings_is_ready"_def, Kind::property,
                 "Whether the account's credentials are ready (True without credentials).")
            .def("set_cloud_settings_cloud_region", "set_cloud_region"_def,
                 "Set `cloud_region` to the region of the account's cloud named `cloud_region_name`, when set.")
            .def("to_conf_dict",
                 "Return the account as the settings file keeps it: each field that is set, under its key.")
            .def("from_conf_dict", Kind::static_method,
                 "Return the account a dict of to_conf_dict describes (values as texts, cloud \"AWS\" by\n"
                 "default), or None for None.")
            // A private name, stored mangled as a class statement stores `def __key`.
            .attr("_CloudSettings__key", c.function("__key", "settings_key"_def))
            .def("__hash__", "settings_hash"_def)
            .def("unique_id", Kind::property, "The account's hash as a text.")
            .def("__eq__", "settings_eq"_def);
        c.bind();
    }
    {
        ClassStatement c(m, "CloudSettingsManager", {},
                         "The list of cloud accounts kept in the settings file, and the default one; made ready\n"
                         "(the default account's credentials read) when created.");
        // The code calls _startup, _startup_with and the list methods through self under these
        // names, so renaming one here means changing its callers, and a subclass can override
        // them.
        c.def("__init__", "manager_init"_def)
            .def("_startup", "startup"_def)
            .def("_startup_with", "startup_with"_def)
            .def("from_profile", "Return a new account for the AWS profile `profile`, its credentials made ready.")
            .def("get_default_cloud_settings", "get_default"_def,
                 "Return the default account, or None when there is none or it cannot be read (logged).")
            .def("get_cloud_settings", "get_for_region"_def, "Return the account whose region is `region`, or None.")
            .def("get_cloud_config_list", "get_list"_def, "Return every account of the settings file.")
            .def("set_cloud_config_list", "set_list"_def,
                 "Save `cloud_settings_list` as the accounts, and `default_index` as the default when given.")
            .def("delete_cloud_config", "delete_config"_def,
                 "Delete the account `cloud_settings`; the default stays the same account (the first one left\n"
                 "when the default is deleted).\n\n"
                 "Returns whether the account was found.");
        c.bind();
    }
}

}  // namespace nvx::cloud_settings

// The functions look up these imported names with global() when they run, so core_settings_glbl,
// get_logger and Log have to be in the module before a manager is made, and AWSCloudAuth before an
// account is.
NVX_MODULE(cloud_settings, m) {
    nvx::from_import(m, "typing", {"List", "Optional"});
    nvx::from_import(m, "norvanecore.cloud_spec", {"CloudRegion", "CloudRegions", "AWSCloudAuth"});
    nvx::from_import(m, "norvanecore.core_settings", {"core_settings_glbl"});
    nvx::from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});
    nvx::from_import(m, "norvanecore.util", {"SSOError"});
    nvx::cloud_settings::define(m);
}
