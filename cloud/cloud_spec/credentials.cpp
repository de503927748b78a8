// Launch configuration, cloud credentials, node states and launch parameters:
// CloudInstanceConfig, CloudAuth and its two kinds, CloudAuthFactory,
// NodeState and AdditionalParams, in the module's class order.
#include "cloud_definitions.hpp"
#include "operations.hpp"

namespace nvx::cloud_spec {
namespace {

using namespace ops;


// --- CloudInstanceConfig ---------------------------------------------------

nb::object instance_config_init(const Args& a) {
    // Each construction calls uuid4 afresh, so two configurations built from the same arguments
    // still differ in uuid; the caller cannot pass one in.
    nb::handle self = a[0];
    set(self, "uuid", str(global("uuid4")()));
    // The names follow the constructor's parameter order, because the loop pairs them by position:
    // fields[0], disk_size, takes a[1], and fields[5], instance_profile_name, takes a[6]. Slot
    // a[0] is self. A parameter added or moved in define_credentials has to be added or moved here
    // as well, together with the loop bound.
    static const char* const fields[] = {"disk_size", "launch_instance_settings", "key_pair_name",
                                         "instance_template", "name", "instance_profile_name"};
    for (size_t i = 0; i < 6; ++i) set(self, fields[i], a[i + 1]);
    return nb::none();
}

// Gives callers text in every case where the attribute is None: they get an empty string and need
// no None test of their own. Any other value is returned as it is stored.
nb::object safe_instance_profile_name(const Args& a) {
    nb::object name = get(a[0], "instance_profile_name");
    return name.is_none() ? nb::str("") : name;
}

// --- CloudAuth and its kinds -------------------------------------------------

nb::object abstract_to_dict(const Args&) { raise_bare(PyExc_NotImplementedError); }
// One body serves three registrations: the abstract get_ready and is_ready of CloudAuth, and the
// concrete get_ready of LocalCloudAuth, which has no keys to load.
nb::object does_nothing(const Args&) { return nb::none(); }
nb::object always_true(const Args&) { return nb::bool_(true); }

// The stored word is one that auth_from_dict recognises, so the dictionary from local_auth_to_dict
// can be turned back into a LocalCloudAuth.
nb::object local_auth_init(const Args& a) {
    set(a[0], "cloud", nb::str("local"));
    return nb::none();
}

nb::object local_auth_to_dict(const Args& a) {
    nb::dict d;
    d["cloud"] = get(a[0], "cloud");
    return d;
}

nb::object local_auth_str(const Args&) { return nb::str("Local Cloud Auth - none needed"); }

nb::object aws_auth_init(const Args& a) {
    // The arguments arrive as key id, secret, token, profile in a[1] to a[4]. Nothing is checked
    // or loaded here: with only a profile given, the three key fields stay None until get_ready or
    // one of the two key properties reads the profile.
    nb::handle self = a[0];
    set(self, "cloud", nb::str("AWS"));
    set(self, "aws_profile", a[4]);
    set(self, "_aws_access_key_id", a[1]);
    set(self, "_aws_secret_access_key", a[2]);
    set(self, "_aws_session_token", a[3]);
    return nb::none();
}

nb::object aws_auth_get_ready(const Args& a) {
    // Goes through the Python attribute rather than calling aws_auth_populate directly, so a
    // subclass that overrides the method is respected. Without a profile the call changes nothing.
    a[0].attr("_populate_keys_from_profile")();
    return nb::none();
}

nb::object aws_auth_is_ready(const Args& a) {
    // Looks at the raw fields, not the properties, so asking never starts a profile read. With a
    // profile alone the answer is false until the keys have been loaded. The session token is not
    // needed for true, since long-lived AWS keys have none.
    return boolean(!get(a[0], "_aws_access_key_id").is_none() && !get(a[0], "_aws_secret_access_key").is_none());
}

// A key field, filled from the profile first while it is None.
nb::object key_from_profile(nb::handle self, const char* field) {
    // The read happens only while this field is None; once filled, later calls return the stored
    // value. If there is no profile either, the populate call returns at once and the result is
    // still None.
    if (get(self, field).is_none()) self.attr("_populate_keys_from_profile")();
    return get(self, field);
}
nb::object aws_access_key_id(const Args& a) { return key_from_profile(a[0], "_aws_access_key_id"); }
nb::object aws_secret_access_key(const Args& a) { return key_from_profile(a[0], "_aws_secret_access_key"); }
// Unlike the two key properties, this one does not load the profile. A caller who wants the
// profile's token must have read a key property or called get_ready before.
nb::object aws_session_token(const Args& a) { return get(a[0], "_aws_session_token"); }

nb::object aws_auth_to_dict(const Args& a) {
    nb::handle self = a[0];
    nb::dict d;
    // The values come from the properties, so building the dictionary may read the profile and may
    // raise SSOError. The key id is read before the token on purpose of order: it fills all three
    // fields, and a token read first would still be None. The secret stands here in plain text, as
    // auth_from_dict expects the same five keys back.
    d["cloud"] = get(self, "cloud");
    d["aws_access_key_id"] = get(self, "aws_access_key_id");
    d["aws_secret_access_key"] = get(self, "aws_secret_access_key");
    d["aws_session_token"] = get(self, "aws_session_token");
    d["aws_profile"] = get(self, "aws_profile");
    return d;
}

// The secret and the token never appear in the text: only whether they are set.
nb::str mask(nb::handle value) { return nb::str(value.is_none() ? "None" : "********"); }

nb::object aws_auth_str(const Args& a) {
    nb::handle self = a[0];
    Text t;
    // Reading the id first can load the profile, which also fills the secret and the token, so the
    // masks that follow show the state after loading. Making the text can therefore raise the same
    // errors as a profile read.
    t << "aws_access_key_id: " << get(self, "aws_access_key_id");
    t << " - aws_secret_access_key: " << mask(get(self, "aws_secret_access_key"));
    t << " - aws_session_token : " << mask(get(self, "aws_session_token"));
    t << " - aws_profile: " << get(self, "aws_profile");
    return t.done();
}

// Decides by the profile alone, whether or not keys are already present. With a profile set, each
// get_ready therefore reads it again and replaces the keys held, which also picks up renewed
// temporary credentials.
nb::object aws_auth_needs_populating(const Args& a) { return boolean(!get(a[0], "aws_profile").is_none()); }

nb::object aws_auth_populate(const Args& a) {
    nb::handle self = a[0];
    // Without a profile the method ends before the imports, leaving the keys given to the
    // constructor untouched.
    if (!truthy(self.attr("_needs_populating_access_key")())) return nb::none();
    // boto3 and botocore are loaded only by a profile read: key credentials never load them.
    nb::object session_type = import_attr("boto3", "Session");
    nb::object credentials_type = import_attr("botocore.credentials", "Credentials");
    nb::object token_load_error = import_attr("botocore.exceptions", "SSOTokenLoadError");
    nb::object unauthorized_token_error = import_attr("botocore.exceptions", "UnauthorizedSSOTokenError");
    // The session is made outside the try block, so an error raised here, for instance for a
    // profile name that does not exist, reaches the caller in its own type and not as SSOError.
    nb::object session = session_type("profile_name"_a = get(self, "aws_profile"));
    try {
        nb::object credentials = session.attr("get_credentials")();
        // boto3 returns None when it finds no credentials for the profile. The check stops that
        // case before the three fields are overwritten.
        check_that([&] { return is_instance(credentials, credentials_type); });
        set(self, "_aws_access_key_id", get(credentials, "access_key"));
        set(self, "_aws_secret_access_key", get(credentials, "secret_key"));
        set(self, "_aws_session_token", get(credentials, "token"));
    } catch (nb::python_error& e) {
        // Only the two botocore errors about a single sign-on token are translated; any other
        // Python error, a failed check included, goes on unchanged.
        if (!e.matches(token_load_error) && !e.matches(unauthorized_token_error)) throw;
        // The new reference keeps the original exception alive while it serves twice: as the
        // argument of SSOError and as the cause chained to it.
        nb::object caught = nb::borrow(e.value());
        raise_instance_from(global("SSOError")(caught), caught);
    }
    return nb::none();
}

// --- CloudAuthFactory ---------------------------------------------------------

// The text form of a value; None stays None.
nb::object text_or_none(nb::handle v) { return v.is_none() ? nb::none() : nb::object(str(v)); }

// Chooses the kind of credentials from the "cloud" entry, ignoring case: "aws" and "AWS" both give
// AWSCloudAuth, "Local" gives LocalCloudAuth. Other entries are read only for AWS, so a local
// dictionary needs nothing but "cloud".
nb::object auth_from_dict(const Args& a) {
    nb::handle d = a[0];
    nb::str cloud = str(d["cloud"]);
    if (eq(cloud.attr("upper")(), "AWS")) {
        // All four entries must be present, though each may be None; a missing key raises
        // KeyError. None has to survive the conversion, because the text "None" would pass the
        // is_none tests in is_ready and in the profile loading as a real value.
        nb::object key_id = text_or_none(d["aws_access_key_id"]);
        nb::object secret = text_or_none(d["aws_secret_access_key"]);
        nb::object token = text_or_none(d["aws_session_token"]);
        nb::object profile = text_or_none(d["aws_profile"]);
        return global("AWSCloudAuth")("aws_access_key_id"_a = key_id, "aws_secret_access_key"_a = secret,
                                 "aws_session_token"_a = token, "aws_profile"_a = profile);
    }
    if (eq(cloud.attr("lower")(), "local")) return global("LocalCloudAuth")();
    // The message repeats the name in the caller's spelling, not in the changed case used for the
    // comparisons.
    raise_text(PyExc_SystemError, (Text() << "Unknown cloud " << cloud).done());
}

// --- NodeState -------------------------------------------------------------

nb::object node_state_new(const Args& a) {
    nb::handle cls = a[0];
    // The member is built by str.__new__ from the title alone, which makes it a real string equal
    // to its title: NodeState.RUNNING equals "Running". Setting _value_ afterwards makes the title
    // the member's value too; otherwise Enum would work the value out from the whole row.
    nb::object member = nb::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)).attr("__new__")(cls, a[1]);
    set(member, "_value_", a[1]);
    set(member, "display_title", a[2]);
    set(member, "aws_state", a[3]);
    set(member, "k8s_state", a[4]);
    return member;
}

// A member is already a string, so it can serve as its own text. str() of SHUTTING_DOWN thus reads
// "Shutting-down", not the class-qualified name that Enum would give.
nb::object node_state_str(const Args& a) { return nb::borrow(a[0]); }

// The first member (in definition order) whose column equals `value`, else
// ValueError "<prefix><value> is not a valid Worker state".
nb::object find_state(nb::handle value, const char* column, const char* prefix) {
    for (nb::handle member : global("NodeState")) {
        // Without a column the member itself is compared, that is, its title. The match is exact:
        // the Kubernetes value "TERMINATING" finds SHUTTING_DOWN, while the display title
        // "Shutting Down" is no title and ends in the error.
        if (eq(column ? get(member, column) : nb::borrow(member), value)) return nb::borrow(member);
    }
    raise_text(PyExc_ValueError, (Text() << prefix << formatted(value) << " is not a valid Worker state").done());
}
nb::object from_value(const Args& a) { return find_state(a[1], nullptr, "state "); }
nb::object from_aws_value(const Args& a) { return find_state(a[1], "aws_state", "AWS state "); }
nb::object from_k8s_value(const Args& a) { return find_state(a[1], "k8s_state", "K8s state "); }

// --- AdditionalParams -------------------------------------------------------

nb::object params_set_entry(nb::handle self, const char* key, nb::handle value) {
    // Calls the Python method set, so entries written by the constructor and the special setters
    // all take the same path, including a subclass's own set.
    self.attr("set")(key, value);
    return nb::none();
}

nb::object params_init(const Args& a) {
    // The dictionary must be in place before the first entry is written. One passed by the caller
    // is kept, not copied, so the entries added below and later show up in the caller's object,
    // and they replace entries of the same name.
    nb::handle self = a[0];
    set(self, "_additional_params_dict", a[1].is_none() ? nb::object(nb::dict()) : nb::borrow(a[1]));
    nb::object hub = global("LogHub");
    nb::object level = hub.attr("get_default_log_level")();
    // INFO is treated as the normal level and left out; the entry is present only for a different
    // level.
    if (!eq(level, "INFO")) params_set_entry(self, "NVX_LOG_LEVEL", level);
    nb::object modules = hub.attr("get_modules_log_level")();
    if (truthy(modules)) params_set_entry(self, "NVX_MODULES_LOG_LEVEL", modules);
    nb::object settings = global("core_settings_glbl");
    // Entered only when the setting is on. The entry's absence means the setting was off, unless
    // set_bypass_ssl_verification stores a value explicitly.
    if (truthy(get(settings, "network__bypass_ssl_verification")))
        params_set_entry(self, "bypass_ssl_verification", nb::bool_(true));
    nb::object maps_key = get(settings, "cloud__google_maps_api_key");
    if (truthy(maps_key)) params_set_entry(self, "GOOGLE_MAPS_API_KEY", maps_key);
    return nb::none();
}

nb::object params_set(const Args& a) {
    nb::object d = get(a[0], "_additional_params_dict");
    // The C call reports failure by its return value with a Python error pending, for instance for
    // an unhashable key; the throw carries that error to the caller.
    if (PyObject_SetItem(d.ptr(), a[1].ptr(), a[2].ptr()) < 0) throw nb::python_error();
    return nb::none();
}

nb::object params_set_startup_script(const Args& a) {
    // str.encode(script, "utf-8"): a script that is not text is the interpreter's TypeError.
    nb::object raw = nb::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)).attr("encode")(a[1], "utf-8");
    // Base64 gives bytes, so the result is decoded to leave plain text in the dictionary. The
    // script "ls" becomes "bHM=", and an empty script becomes an empty string.
    nb::object encoded = global("base64").attr("b64encode")(raw).attr("decode")("utf-8");
    return params_set_entry(a[0], "startup_script_b64", encoded);
}

nb::object params_set_image_pull_policy(const Args& a) {
    // The check runs before the entry is written, so a refused policy leaves the dictionary as it
    // was. The spelling must match exactly: "always" is refused.
    check_that([&] { return contains(nb::make_tuple("Always", "IfNotPresent", "Never"), a[1]); },
               "image_pull_policy must be either 'Always', 'IfNotPresent', 'Never'");
    return params_set_entry(a[0], "image_pull_policy", a[1]);
}

// Stores the argument even when it is false, which is also the default; calling it without an
// argument therefore overrides a true entry made by the constructor.
nb::object params_set_bypass(const Args& a) { return params_set_entry(a[0], "bypass_ssl_verification", a[1]); }
nb::object params_set_distributed(const Args& a) { return params_set_entry(a[0], "distributed_conf_dict", a[1]); }
// Hands out the live dictionary, not a copy: changes made by the receiver change these parameters.
nb::object params_to_dict(const Args& a) { return get(a[0], "_additional_params_dict"); }

}  // namespace

// The order of the blocks matters. A base class is looked up by name when its subclass's statement
// starts, so CloudAuth has to be bound before LocalCloudAuth and AWSCloudAuth.
void define_credentials(nb::module_& m) {
    nb::handle none = Py_None;
    {
        ClassStatement c(m, "CloudInstanceConfig");
        c.def("__init__",
              {req("self"), opt("disk_size", none), opt("launch_instance_settings", none), opt("key_pair_name", none),
               opt("instance_template", none), opt("name", none), opt("instance_profile_name", none)},
              {{"disk_size", "Optional[int]"}, {"launch_instance_settings", "Optional[dict]"},
               {"key_pair_name", "Optional[str]"}, {"instance_template", "Optional['InstanceTemplate']"},
               {"name", "Optional[str]"}, {"instance_profile_name", "Optional[str]"}},
              &instance_config_init);
        c.def("get_safe_instance_profile_name", {req("self")}, {{"return", "str"}}, &safe_instance_profile_name);
        c.bind();
    }
    {
        ClassStatement c(m, "CloudAuth", {global("ABC")});
        // With ABC as base, these three abstract entries keep CloudAuth from being instantiated; a
        // further kind of credentials must define all three.
        c.def("to_dict", {req("self")}, {{"return", "dict"}}, &abstract_to_dict, Kind::abstract);
        c.def("get_ready", {req("self")}, {}, &does_nothing, Kind::abstract);
        c.def("is_ready", {req("self")}, {{"return", "bool"}}, &does_nothing, Kind::abstract_property);
        c.bind();
    }
    {
        ClassStatement c(m, "LocalCloudAuth", {global("CloudAuth")});
        c.def("__init__", {req("self")}, {}, &local_auth_init);
        c.def("to_dict", {req("self")}, {{"return", "dict"}}, &local_auth_to_dict);
        c.def("__str__", {req("self")}, {{"return", "str"}}, &local_auth_str);
        c.def("get_ready", {req("self")}, {}, &does_nothing);
        c.def("is_ready", {req("self")}, {{"return", "bool"}}, &always_true, Kind::property);
        c.bind();
    }
    {
        ClassStatement c(m, "AWSCloudAuth", {global("CloudAuth")});
        c.def("__init__",
              {req("self"), opt("aws_access_key_id", none), opt("aws_secret_access_key", none),
               opt("aws_session_token", none), opt("aws_profile", none)},
              {{"aws_access_key_id", "Optional[str]"}, {"aws_secret_access_key", "Optional[str]"},
               {"aws_session_token", "Optional[str]"}, {"aws_profile", "Optional[str]"}},
              &aws_auth_init);
        c.def("get_ready", {req("self")}, {}, &aws_auth_get_ready);
        c.def("is_ready", {req("self")}, {{"return", "bool"}}, &aws_auth_is_ready, Kind::property);
        c.def("aws_access_key_id", {req("self")}, {{"return", "Optional[str]"}}, &aws_access_key_id, Kind::property);
        c.def("aws_secret_access_key", {req("self")}, {{"return", "Optional[str]"}}, &aws_secret_access_key,
              Kind::property);
        c.def("aws_session_token", {req("self")}, {{"return", "Optional[str]"}}, &aws_session_token, Kind::property);
        c.def("to_dict", {req("self")}, {{"return", "dict"}}, &aws_auth_to_dict);
        c.def("__str__", {req("self")}, {{"return", "str"}}, &aws_auth_str);
        c.def("_populate_keys_from_profile", {req("self")}, {}, &aws_auth_populate);
        c.def("_needs_populating_access_key", {req("self")}, {{"return", "bool"}}, &aws_auth_needs_populating);
        c.bind();
    }
    {
        ClassStatement c(m, "CloudAuthFactory");
        c.def("from_dict", {req("d")}, {{"d", "dict"}, {"return", "Union[AWSCloudAuth, LocalCloudAuth]"}},
              &auth_from_dict, Kind::static_method);
        c.bind();
    }
    {
        // str comes before Enum among the bases, which makes members strings and lets
        // node_state_new build them with str.__new__.
        ClassStatement c(m, "NodeState", {nb::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)), global("Enum")});
        c.annotate("display_title", "str").annotate("aws_state", "Optional[str]").annotate("k8s_state", "Optional[str]");
        c.def("__new__", {req("cls"), req("title"), req("display_title"), opt("aws_state", none), opt("k8s_state", none)},
              {{"title", "str"}, {"display_title", "str"}, {"aws_state", "Optional[str]"},
               {"k8s_state", "Optional[str]"}, {"return", "'NodeState'"}},
              &node_state_new, Kind::static_method);
        struct Row { const char *name, *title, *display, *aws, *k8s; };
        // The row order is the definition order that find_state walks. Titles must stay unique,
        // since Enum turns a second member with the same value into an alias of the first. A
        // nullptr marks a state that the platform in that column has no word for.
        static const Row rows[] = {
            {"UNKNOWN", "Unknown", "Unknown", "Unknown", "UNKNOWN"},
            {"PENDING", "Pending", "Pending", "Pending", "PENDING"},
            {"STARTING", "Starting", "Starting", "Starting", nullptr},
            {"RUNNING", "Running", "Running", "Running", "RUNNING"},
            {"STOPPING", "Stopping", "Stopping", "Stopping", nullptr},
            {"SHUTTING_DOWN", "Shutting-down", "Shutting Down", "Shutting-down", "TERMINATING"},
            {"STOPPED", "Stopped", "Stopped", "Stopped", nullptr},
            {"TERMINATED", "Terminated", "Terminated", "Terminated", nullptr},
            {"CAPACITY_NOT_AVAILABLE", "Provisioning", "Provisioning", nullptr, "CAPACITY_NOT_AVAILABLE"},
            {"FAILED", "Failed", "Failed", nullptr, "FAILED"},
        };
        auto maybe = [](const char* s) { return s ? nb::object(nb::str(s)) : nb::none(); };
        // The tuple holds the arguments of __new__ without cls, in the order title, display title,
        // AWS state, Kubernetes state.
        for (const Row& r : rows) c.attr(r.name, nb::make_tuple(r.title, r.display, maybe(r.aws), maybe(r.k8s)));
        c.def("__str__", {req("self")}, {}, &node_state_str);
        c.def("from_value", {req("cls"), req("value")}, {{"return", "'NodeState'"}}, &from_value, Kind::class_method);
        c.def("from_aws_value", {req("cls"), req("aws_value")}, {{"return", "'NodeState'"}}, &from_aws_value,
              Kind::class_method);
        c.def("from_k8s_value", {req("cls"), req("k8s_value")}, {{"return", "'NodeState'"}}, &from_k8s_value,
              Kind::class_method);
        c.bind();
    }
    {
        ClassStatement c(m, "AdditionalParams");
        c.def("__init__", {req("self"), opt("initial_dict", none)},
              {{"initial_dict", "Optional[dict]"}, {"return", "None"}}, &params_init);
        c.def("set", {req("self"), req("key"), req("value")}, {{"key", "str"}, {"value", "Any"}}, &params_set);
        c.def("set_startup_script", {req("self"), req("startup_script")}, {{"startup_script", "str"}},
              &params_set_startup_script);
        c.def("set_image_pull_policy", {req("self"), req("policy")}, {{"policy", "str"}},
              &params_set_image_pull_policy);
        c.def("set_bypass_ssl_verification", {req("self"), opt("bypass", nb::handle(Py_False))}, {{"bypass", "bool"}},
              &params_set_bypass);
        c.def("set_distributed_conf_dict", {req("self"), req("distributed_conf_dict")},
              {{"distributed_conf_dict", "dict"}}, &params_set_distributed);
        c.def("to_dict", {req("self")}, {{"return", "dict"}}, &params_to_dict);
        c.bind();
    }
}

}  // namespace nvx::cloud_spec
