// cloud_settings: the user's cloud accounts (CloudSettings) and their manager
// (CloudSettingsManager), which keeps them and the default one in the settings
// file. Access keys are kept as the settings file holds them and never logged.
#include "nvx/nvx.hpp"
#include "cloud/common/region_lookup.hpp"

#include <cstring>

namespace nvx::cloud_settings {

namespace {

nb::handle Module;

nb::object none() { return nb::none(); }

// CloudSettings


// The settings keys in the order they are written, and the field each holds.
struct Key {
    const char* key;
    const char* field;
};
constexpr Key conf_keys[] = {{"cloud", "cloud"},
                             {"cloud_region", "cloud_region_name"},
                             {"profile", "profile"},
                             {"account_id", "account_id"},
                             {"user_name", "user_name"},
                             {"access_key", "access_key"},
                             {"secret_key", "secret_key"},
                             {"instance_profile_name", "instance_profile_name"},
                             {"mfa_device", "mfa_device"}};

// Parameters after self: cloud, profile, account_id, user_name, access_key,
// secret_key, cloud_region_name, instance_profile_name, mfa_device.
nb::object settings_init(const Args& a) {
    nb::handle self = a[0];
    self.attr("cloud") = a[1];
    self.attr("profile") = a[2];
    self.attr("account_id") = a[3];
    self.attr("user_name") = a[4];
    self.attr("access_key") = a[5];
    self.attr("secret_key") = a[6];
    self.attr("instance_profile_name") = a[8];
    self.attr("mfa_device") = a[9];
    self.attr("cloud_auth") = nb::none();
    self.attr("cloud_region_name") = a[7];
    self.attr("cloud_region") = nb::none();
    // The region first: a record that fails both reports the region.
    self.attr("set_cloud_settings_cloud_region")();
    nb::object auth = global("AWSCloudAuth");
    nb::object profile = self.attr("profile");
    if (truthy(profile)) {
        self.attr("cloud_auth") = auth("aws_profile"_a = profile);
    } else {
        nb::object access_key = self.attr("access_key"), secret_key = self.attr("secret_key");
        if (access_key.is_none() || secret_key.is_none())
            raise(PyExc_OSError, "AWS local profile or NVX profile is not valid");
        self.attr("cloud_auth") = auth("aws_access_key_id"_a = access_key, "aws_secret_access_key"_a = secret_key);
    }
    return none();
}

nb::object settings_is_ready(const Args& a) {
    nb::object auth = a[0].attr("cloud_auth");
    if (auth.is_none()) return nb::bool_(true);
    return auth.attr("is_ready");
}

// The region of any cloud: an AWS account names an AWS region, which the
// available list (Kubernetes regions only) does not hold.
nb::object set_cloud_region(const Args& a) {
    nb::handle self = a[0];
    nb::object name = self.attr("cloud_region_name");
    if (name.is_none()) return none();
    self.attr("cloud_region") = cloud::find_region(nb::object(self.attr("cloud")), name);
    return none();
}

nb::object to_conf_dict(const Args& a) {
    nb::dict out;
    for (const Key& k : conf_keys) {
        nb::object value = a[0].attr(k.field);
        if (truthy(value)) out[k.key] = value;
    }
    return out;
}

nb::object from_conf_dict(const Args& a) {
    nb::handle d = a[0];
    if (d.is_none()) return none();
    nb::dict kwargs;
    for (const Key& k : conf_keys) {
        nb::object value;
        if (contains(d, k.key)) {
            nb::object given = d[k.key];
            value = PyUnicode_Check(given.ptr()) ? given : nb::object(str(given));
        } else {
            value = std::strcmp(k.key, "cloud") == 0 ? nb::object(nb::str("AWS")) : nb::none();
        }
        kwargs[k.field] = value;
    }
    return global("CloudSettings")(**kwargs);
}

nb::object settings_key(const Args& a) {
    nb::handle self = a[0];
    return nb::make_tuple(self.attr("cloud"), self.attr("cloud_region_name"), self.attr("profile"),
                          self.attr("account_id"), self.attr("user_name"));
}

nb::object settings_hash(const Args& a) {
    Py_hash_t h = PyObject_Hash(nb::object(a[0].attr("_CloudSettings__key")()).ptr());
    if (h == -1 && PyErr_Occurred()) throw nb::python_error();
    return nb::int_(static_cast<long long>(h));
}

nb::object unique_id(const Args& a) { return str(a[0].attr("__hash__")()); }

nb::object settings_eq(const Args& a) {
    if (!nb::isinstance(a[1], global("CloudSettings")))
        raise(PyExc_AttributeError, "'other' must be type of CloudSettings");
    return nb::bool_(nb::object(a[0].attr("unique_id")).equal(a[1].attr("unique_id")));
}

// CloudSettingsManager

nb::object manager_init(const Args& a) {
    nb::handle self = a[0];
    self.attr("core_settings") = global("core_settings_glbl");
    self.attr("logger") = global("get_logger")(global("Log").attr("CORE"));
    self.attr("_startup")();
    return none();
}

// A failure is logged with its traceback, for the handled exception.
void log_failure(nb::handle self, const char* level, nb::python_error& e, const char* message) {
    Handling handling(e);
    self.attr("logger").attr(level)(message, "exc_info"_a = true);
}

nb::object startup(const Args& a) {
    nb::handle self = a[0];
    try {
        nb::object settings = self.attr("get_default_cloud_settings")();
        if (!settings.is_none() && !nb::object(settings.attr("cloud_auth")).is_none())
            self.attr("_startup_with")(settings);
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        log_failure(self, "error", e, "Could not startup CloudSettingsManager");
    }
    return none();
}

nb::object startup_with(const Args& a) {
    nb::handle self = a[0];
    nb::object auth = a[1].attr("cloud_auth");
    check(!auth.is_none());
    try {
        auth.attr("get_ready")();
    } catch (nb::python_error& e) {
        if (!e.matches(global("SSOError"))) throw;
        self.attr("logger").attr("warning")("SSO Login feature is disabled.");
    }
    return none();
}

nb::object from_profile(const Args& a) {
    nb::object settings = global("CloudSettings")("profile"_a = a[1]);
    a[0].attr("_startup_with")(settings);
    return settings;
}

nb::object get_default(const Args& a) {
    nb::handle self = a[0];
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

nb::object get_list(const Args& a) {
    nb::list out;
    nb::object stored = a[0].attr("core_settings").attr("cloud_config_list");
    if (!truthy(stored)) return out;
    nb::object reader = global("CloudSettings").attr("from_conf_dict");
    for (nb::handle d : stored) {
        nb::object settings = reader(d);
        if (!settings.is_none()) out.append(settings);
    }
    return out;
}

nb::object get_for_region(const Args& a) {
    nb::handle self = a[0], region = a[1];
    if (!truthy(self.attr("get_cloud_config_list")())) return none();
    for (nb::handle settings : self.attr("get_cloud_config_list")()) {
        nb::object same = nb::steal(
            PyObject_RichCompare(nb::object(settings.attr("cloud_region")).ptr(), region.ptr(), Py_EQ));
        if (!same) throw nb::python_error();
        if (truthy(same)) return nb::borrow(settings);
    }
    return none();
}

nb::object set_list(const Args& a) {
    nb::handle self = a[0], default_index = a[2];
    nb::list dicts;
    for (nb::handle settings : a[1]) dicts.append(settings.attr("to_conf_dict")());
    self.attr("core_settings").attr("cloud_config_list") = dicts;
    if (!default_index.is_none()) self.attr("core_settings").attr("cloud__default_config_index") = default_index;
    return none();
}

// The default keeps pointing at the same account: deleting one before it moves it down by one.
nb::object delete_config(const Args& a) {
    nb::handle self = a[0], wanted = a[1];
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
    if (position < 0) return nb::bool_(false);
    working.attr("remove")(wanted);
    nb::object at = nb::int_(position);
    nb::object new_index = nb::none();
    if (at.equal(default_index)) {
        new_index = nb::int_(truthy(working) ? 0 : -1);
    } else if (!default_index.is_none()) {
        int before = PyObject_RichCompareBool(at.ptr(), default_index.ptr(), Py_LT);
        if (before < 0) throw nb::python_error();
        if (before) new_index = default_index.attr("__sub__")(1);
    }
    self.attr("set_cloud_config_list")(working, new_index);
    return nb::bool_(true);
}

}  // namespace

void define(nb::module_& m) {
    {
        ClassStatement c(m, "CloudSettings");
        c.def("__init__",
              {req("self"), opt_text("cloud", "AWS"), opt_none("profile"), opt_none("account_id"),
               opt_none("user_name"), opt_none("access_key"), opt_none("secret_key"), opt_none("cloud_region_name"),
               opt_none("instance_profile_name"), opt_none("mfa_device")},
              {{"cloud", "str"}, {"profile", "Optional[str]"}, {"account_id", "Optional[str]"},
               {"user_name", "Optional[str]"}, {"access_key", "Optional[str]"}, {"secret_key", "Optional[str]"},
               {"cloud_region_name", "Optional[str]"}, {"instance_profile_name", "Optional[str]"},
               {"mfa_device", "Optional[str]"}},
              &settings_init)
            .def("is_ready", {req("self")}, {{"return", "bool"}}, &settings_is_ready, Kind::property)
            .def("set_cloud_settings_cloud_region", {req("self")}, {}, &set_cloud_region)
            .def("to_conf_dict", {req("self")}, {{"return", "dict"}}, &to_conf_dict)
            .def("from_conf_dict", {req("config_dict")},
                 {{"config_dict", "Optional[dict]"}, {"return", "Optional['CloudSettings']"}}, &from_conf_dict,
                 Kind::static_method)
            // A private name, stored mangled as a class statement stores `def __key`.
            .attr("_CloudSettings__key", c.function("__key", {req("self")}, {}, &settings_key))
            .def("__hash__", {req("self")}, {{"return", "int"}}, &settings_hash)
            .def("unique_id", {req("self")}, {{"return", "str"}}, &unique_id, Kind::property)
            .def("__eq__", {req("self"), req("other")}, {{"return", "bool"}}, &settings_eq);
        c.bind();
    }
    {
        ClassStatement c(m, "CloudSettingsManager");
        c.def("__init__", {req("self")}, {}, &manager_init)
            .def("_startup", {req("self")}, {}, &startup)
            .def("_startup_with", {req("self"), req("cloud_settings")}, {{"cloud_settings", "CloudSettings"}},
                 &startup_with)
            .def("from_profile", {req("self"), req("profile")}, {{"profile", "str"}, {"return", "CloudSettings"}},
                 &from_profile)
            .def("get_default_cloud_settings", {req("self")}, {{"return", "Optional[CloudSettings]"}}, &get_default)
            .def("get_cloud_settings", {req("self"), req("region")},
                 {{"region", "CloudRegion"}, {"return", "Optional[CloudSettings]"}}, &get_for_region)
            .def("get_cloud_config_list", {req("self")}, {{"return", "List[CloudSettings]"}}, &get_list)
            .def("set_cloud_config_list", {req("self"), req("cloud_settings_list"), opt_none("default_index")},
                 {{"cloud_settings_list", "List[CloudSettings]"}, {"default_index", "Optional[int]"}}, &set_list)
            .def("delete_cloud_config", {req("self"), req("cloud_settings")},
                 {{"cloud_settings", "CloudSettings"}, {"return", "bool"}}, &delete_config);
        c.bind();
    }
}

}  // namespace nvx::cloud_settings

NVX_MODULE(cloud_settings, m) {
    nvx::cloud_settings::Module = m;
    nvx::from_import(m, "typing", {"List", "Optional"});
    nvx::from_import(m, "norvanecore.cloud_spec", {"CloudRegion", "CloudRegions", "AWSCloudAuth"});
    nvx::from_import(m, "norvanecore.core_settings", {"core_settings_glbl"});
    nvx::from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});
    nvx::from_import(m, "norvanecore.util", {"SSOError"});
    nvx::cloud_settings::define(m);
}
