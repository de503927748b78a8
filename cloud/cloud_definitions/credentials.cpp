// Launch configuration, cloud credentials, node states and launch parameters:
// CloudInstanceConfig, CloudAuth and its two kinds, CloudAuthFactory,
// NodeState and AdditionalParams, in the module's class order.
#include "cloud_definitions.hpp"
#include "operations.hpp"

namespace nvx::cloud_spec {
namespace {

using namespace ops;

// --- CloudInstanceConfig ---------------------------------------------------

NVX_DEF(instance_config_init, "", (self), (disk_size, "Optional[int]", nvx::none_value),
        (launch_instance_settings, "Optional[dict]", nvx::none_value),
        (key_pair_name, "Optional[str]", nvx::none_value),
        (instance_template, "Optional['InstanceTemplate']", nvx::none_value), (name, "Optional[str]", nvx::none_value),
        (instance_profile_name, "Optional[str]", nvx::none_value)) {
    set(self, "uuid", str(global("uuid4")()));
    set(self, "disk_size", disk_size);
    set(self, "launch_instance_settings", launch_instance_settings);
    set(self, "key_pair_name", key_pair_name);
    set(self, "instance_template", instance_template);
    set(self, "name", name);
    set(self, "instance_profile_name", instance_profile_name);
    // Python requires `__init__` to return None, so the constructors in this file end by returning
    // it.
    return nb::none();
}

// Only None turns into the empty string. A profile name that is set comes back as the stored
// object, so callers can concatenate or send the result without testing for None.
NVX_DEF(safe_instance_profile_name, "str", (self)) {
    nb::object name = get(self, "instance_profile_name");
    return name.is_none() ? nb::str("") : name;
}

// --- CloudAuth and its kinds -------------------------------------------------

NVX_DEF(abstract_to_dict, "dict", (self)) { raise_bare(PyExc_NotImplementedError); }
// Shared body: CloudAuth's abstract `get_ready` and LocalCloudAuth's concrete one are both bound
// to it.
NVX_DEF(does_nothing, "", (self)) { return nb::none(); }
// The abstract property's body, which does nothing either.
NVX_DEF(abstract_is_ready, "bool", (self)) { return nb::none(); }

// The lower-case "local" is the value auth_from_dict compares with after lower-casing, so the dict
// written by local_auth_to_dict leads back to this class.
NVX_DEF(local_auth_init, "", (self)) {
    set(self, "cloud", nb::str("local"));
    return nb::none();
}

// A single entry is enough here: on the local branch auth_from_dict reads no key but "cloud".
NVX_DEF(local_auth_to_dict, "dict", (self)) {
    nb::dict d;
    d["cloud"] = get(self, "cloud");
    return d;
}

NVX_DEF(local_auth_str, "str", (self)) { return nb::str("Local Cloud Auth - none needed"); }

// Takes either a key pair with an optional session token, or the name of a profile. Nothing is
// read from the profile here; that waits for `get_ready` or for the first access to an unset key.
// The keys go into underscored fields because the public names are properties that may trigger
// that read.
NVX_DEF(aws_auth_init, "", (self), (aws_access_key_id, "Optional[str]", nvx::none_value),
        (aws_secret_access_key, "Optional[str]", nvx::none_value),
        (aws_session_token, "Optional[str]", nvx::none_value), (aws_profile, "Optional[str]", nvx::none_value)) {
    set(self, "cloud", nb::str("AWS"));
    set(self, "aws_profile", aws_profile);
    set(self, "_aws_access_key_id", aws_access_key_id);
    set(self, "_aws_secret_access_key", aws_secret_access_key);
    set(self, "_aws_session_token", aws_session_token);
    return nb::none();
}

// Calls the populate step even when keys are already stored, so a named profile is read again on
// each call and its current keys replace the old ones. Without a profile the stored keys stay as
// they are. The call goes through the Python attribute, so an override in a subclass is honoured.
NVX_DEF(aws_auth_get_ready, "", (self)) {
    self.attr("_populate_keys_from_profile")();
    return nb::none();
}

// Looks at the raw fields and not at the key properties, so asking never starts a profile read.
// Credentials that hold only a profile name therefore answer False until `get_ready` or a key
// property has filled the fields. The session token plays no part, since long-lived key pairs have
// none.
NVX_DEF(aws_auth_is_ready, "bool", (self)) {
    return boolean(!get(self, "_aws_access_key_id").is_none() && !get(self, "_aws_secret_access_key").is_none());
}

// A key field, filled from the profile first while it is None.
nb::object key_from_profile(nb::handle self, const char* field) {
    // One successful read stores the access key id, the secret and the token together, so the
    // second key is normally found in place. With no profile named the call changes nothing and
    // the None is returned.
    if (get(self, field).is_none()) self.attr("_populate_keys_from_profile")();
    return get(self, field);
}
NVX_DEF(aws_access_key_id, "Optional[str]", (self)) { return key_from_profile(self, "_aws_access_key_id"); }
NVX_DEF(aws_secret_access_key, "Optional[str]", (self)) { return key_from_profile(self, "_aws_secret_access_key"); }
// Unlike the two keys, this property returns the stored field as it is and never reads the
// profile. It can be None for a profile that has not been read yet.
NVX_DEF(aws_session_token, "Optional[str]", (self)) { return get(self, "_aws_session_token"); }

// Writes the five keys that auth_from_dict reads back for AWS. The values are the plain ones, not
// the masked text of aws_auth_str, because credentials are rebuilt from them.
NVX_DEF(aws_auth_to_dict, "dict", (self)) {
    nb::dict d;
    d["cloud"] = get(self, "cloud");
    // With only a profile set, this access is what loads it, so building the dict can import boto3
    // and raise SSOError.
    d["aws_access_key_id"] = get(self, "aws_access_key_id");
    d["aws_secret_access_key"] = get(self, "aws_secret_access_key");
    // Has to come after the two keys: their properties may just have loaded the profile, which
    // also sets the token, while this property never loads it. Read first, the token of a fresh
    // profile would be stored as None next to valid keys.
    d["aws_session_token"] = get(self, "aws_session_token");
    d["aws_profile"] = get(self, "aws_profile");
    return d;
}

// The secret and the token never appear in the text: only whether they are set.
nb::str mask(nb::handle value) { return nb::str(value.is_none() ? "None" : "********"); }

// Goes through the same properties as aws_auth_to_dict, so turning the object into text can also
// read the profile and raise what that read raises. The access key id is printed in full, the
// secret and the token through mask().
NVX_DEF(aws_auth_str, "str", (self)) {
    Text t;
    t << "aws_access_key_id: " << get(self, "aws_access_key_id");
    // mask() tests for None only, so an empty secret prints as asterisks too, the same as any
    // other value that is set.
    t << " - aws_secret_access_key: " << mask(get(self, "aws_secret_access_key"));
    t << " - aws_session_token : " << mask(get(self, "aws_session_token"));
    t << " - aws_profile: " << get(self, "aws_profile");
    return t.done();
}

// Depends on the profile alone, not on whether keys are present; that is what lets `get_ready`
// refresh keys already loaded. The test is for None, so an empty profile name still counts as
// named.
NVX_DEF(aws_auth_needs_populating, "bool", (self)) { return boolean(!get(self, "aws_profile").is_none()); }

// The one place where keys are taken from a profile: `get_ready` and both key properties end up
// here. It stores all three fields on success, and on failure raises without having replaced them
// if the credentials could not be obtained.
NVX_DEF(aws_auth_populate, "", (self)) {
    if (!truthy(self.attr("_needs_populating_access_key")())) return nb::none();
    // boto3 and botocore are loaded only by a profile read: key credentials never load them.
    nb::object session_type = import_attr("boto3", "Session");
    // The credentials class and both exception types are fetched before the try block, so the
    // handler can match against them without importing anything while an error is being handled.
    nb::object credentials_type = import_attr("botocore.credentials", "Credentials");
    nb::object token_load_error = import_attr("botocore.exceptions", "SSOTokenLoadError");
    nb::object unauthorized_token_error = import_attr("botocore.exceptions", "UnauthorizedSSOTokenError");
    // Built outside the try block, so an error raised while making the session, such as an unknown
    // profile name, reaches the caller unchanged.
    nb::object session = session_type("profile_name"_a = get(self, "aws_profile"));
    // The key attributes are read inside the block as well as the lookup itself: botocore's
    // refreshable credentials may fetch their keys only on access, and a single sign-on token
    // error can surface there.
    try {
        nb::object credentials = session.attr("get_credentials")();
        // boto3 answers None when it finds no credentials. The check stops that case here, before
        // any field is written, instead of failing on an attribute of None.
        check_that([&] { return is_instance(credentials, credentials_type); });
        set(self, "_aws_access_key_id", get(credentials, "access_key"));
        set(self, "_aws_secret_access_key", get(credentials, "secret_key"));
        set(self, "_aws_session_token", get(credentials, "token"));
    } catch (nb::python_error& e) {
        // Only the two token errors become SSOError. Everything else, the failed check above
        // included, goes on unchanged.
        if (!e.matches(token_load_error) && !e.matches(unauthorized_token_error)) throw;
        // Takes a reference of its own to the Python exception, which is then both the argument of
        // the new SSOError and its cause, so the botocore details stay reachable.
        nb::object caught = nb::borrow(e.value());
        raise_instance_from(global("SSOError")(caught), caught);
    }
    return nb::none();
}

// --- CloudAuthFactory ---------------------------------------------------------

// The text form of a value; None stays None.
nb::object text_or_none(nb::handle v) { return v.is_none() ? nb::none() : nb::object(str(v)); }

// The reverse of the two to_dict functions. For AWS all four credential keys must be present: a
// value may be None, but a missing key is a KeyError from the dict.
NVX_DEF(auth_from_dict, "Union[AWSCloudAuth, LocalCloudAuth]", (d, "dict")) {
    nb::str cloud = str(d["cloud"]);
    if (eq(cloud.attr("upper")(), "AWS")) {
        // A plain str() would turn None into the text "None", which would pass for a real key:
        // `is_ready` would answer True and the profile would not be read for it. The same holds
        // for the three values below.
        nb::object key_id = text_or_none(d["aws_access_key_id"]);
        nb::object secret = text_or_none(d["aws_secret_access_key"]);
        nb::object token = text_or_none(d["aws_session_token"]);
        nb::object profile = text_or_none(d["aws_profile"]);
        return global("AWSCloudAuth")("aws_access_key_id"_a = key_id, "aws_secret_access_key"_a = secret,
                                      "aws_session_token"_a = token, "aws_profile"_a = profile);
    }
    // Case is ignored in both comparisons: "aws" and "Aws" take the branch above, "Local" and
    // "LOCAL" this one.
    if (eq(cloud.attr("lower")(), "local")) return global("LocalCloudAuth")();
    // Reached for any other name, which is quoted in the message in its original case. raise_text
    // does not return, so no return statement follows.
    raise_text(PyExc_SystemError, (Text() << "Unknown cloud " << cloud).done());
}

// --- NodeState -------------------------------------------------------------

NVX_DEF(node_state_new, "'NodeState'", (cls), (title, "str"), (display_title, "str"),
        (aws_state, "Optional[str]", nvx::none_value), (k8s_state, "Optional[str]", nvx::none_value)) {
    // Made with str.__new__, so each member is a real string equal to its title. `_value_` then
    // makes the title alone the Enum value instead of the whole four-part tuple, so
    // NodeState("Running") finds RUNNING. The remaining columns become plain attributes of the
    // member.
    nb::object member = nb::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)).attr("__new__")(cls, title);
    set(member, "_value_", title);
    set(member, "display_title", display_title);
    set(member, "aws_state", aws_state);
    set(member, "k8s_state", k8s_state);
    return member;
}

// A member is already a string, so it can be its own text: str(NodeState.RUNNING) equals "Running"
// where Enum's own method would give the class and member name. machine_to_dict relies on this for
// its "state" entry.
NVX_DEF(node_state_str, "", (self)) { return nb::borrow(self); }

// The first member (in definition order) whose column equals `value`, else
// ValueError "<prefix><value> is not a valid Worker state".
nb::object find_state(nb::handle value, const char* column, const char* prefix) {
    // Iterating the Enum follows the order of the rows table in define_credentials, so where a
    // column repeats a value the earlier row wins.
    for (nb::handle member : global("NodeState")) {
        // With a null column the member itself is compared, which as a string means its title.
        // Matching is exact: AWS "Shutting-down" gives SHUTTING_DOWN, while "shutting-down"
        // matches nothing. None equals an empty column, so from_aws_value(None) gives
        // CAPACITY_NOT_AVAILABLE, the first row without an AWS name.
        if (eq(column ? get(member, column) : nb::borrow(member), value)) return nb::borrow(member);
    }
    raise_text(PyExc_ValueError, (Text() << prefix << formatted(value) << " is not a valid Worker state").done());
}
// The null column selects the comparison with the title, so CAPACITY_NOT_AVAILABLE is found here
// as "Provisioning".
NVX_DEF(from_value, "'NodeState'", (cls), (value)) { return find_state(value, nullptr, "state "); }
NVX_DEF(from_aws_value, "'NodeState'", (cls), (aws_value)) { return find_state(aws_value, "aws_state", "AWS state "); }
NVX_DEF(from_k8s_value, "'NodeState'", (cls), (k8s_value)) { return find_state(k8s_value, "k8s_state", "K8s state "); }

// --- AdditionalParams -------------------------------------------------------

nb::object params_set_entry(nb::handle self, const char* key, nb::handle value) {
    // Goes through the Python method `set` and not straight to the dict, so a subclass that
    // overrides `set` sees the entries written by the constructor and the setters. The None
    // returned lets the setters return this call directly.
    self.attr("set")(key, value);
    return nb::none();
}

// The dict must be stored first, because each entry below is written into it through `set`. A dict
// passed in is kept by reference, so these entries also appear in the caller's dict and replace
// entries of the same name.
NVX_DEF(params_init, "None", (self), (initial_dict, "Optional[dict]", nvx::none_value)) {
    set(self, "_additional_params_dict", initial_dict.is_none() ? nb::object(nb::dict()) : nb::borrow(initial_dict));
    nb::object hub = global("LogHub");
    nb::object level = hub.attr("get_default_log_level")();
    // "INFO" is the default and is left out; with "DEBUG" the dict gains NVX_LOG_LEVEL = "DEBUG".
    // When nothing is written, a level already in the initial dict stays.
    if (!eq(level, "INFO")) params_set_entry(self, "NVX_LOG_LEVEL", level);
    nb::object modules = hub.attr("get_modules_log_level")();
    // An empty or None setting adds no entry.
    if (truthy(modules)) params_set_entry(self, "NVX_MODULES_LOG_LEVEL", modules);
    nb::object settings = global("core_settings_glbl");
    // Written only when the bypass is on, so a value in the initial dict is not overwritten with
    // False.
    if (truthy(get(settings, "network__bypass_ssl_verification")))
        params_set_entry(self, "bypass_ssl_verification", nb::bool_(true));
    nb::object maps_key = get(settings, "cloud__google_maps_api_key");
    if (truthy(maps_key)) params_set_entry(self, "GOOGLE_MAPS_API_KEY", maps_key);
    return nb::none();
}

NVX_DEF(params_set, "", (self), (key, "str"), (value, "Any")) {
    nb::object d = get(self, "_additional_params_dict");
    // The C API reports failure as a negative result with the Python error already set; throwing
    // python_error hands that error to the caller, for example the TypeError of an unhashable key.
    // An existing key is replaced.
    if (PyObject_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
    return nb::none();
}

NVX_DEF(params_set_startup_script, "", (self), (startup_script, "str")) {
    // str.encode(script, "utf-8"): a script that is not text is the interpreter's TypeError.
    nb::object raw = nb::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)).attr("encode")(startup_script, "utf-8");
    // b64encode returns bytes; decoding them keeps a plain string in the dict. The script "hi" is
    // stored as "aGk=".
    nb::object encoded = global("base64").attr("b64encode")(raw).attr("decode")("utf-8");
    return params_set_entry(self, "startup_script_b64", encoded);
}

NVX_DEF(params_set_image_pull_policy, "", (self), (policy, "str")) {
    // Checked before anything is stored, so a rejected policy leaves the previous one in place.
    // The comparison is case-sensitive: "always" is refused.
    check_that([&] { return contains(nb::make_tuple("Always", "IfNotPresent", "Never"), policy); },
               "image_pull_policy must be either 'Always', 'IfNotPresent', 'Never'");
    return params_set_entry(self, "image_pull_policy", policy);
}

// Stores False as well as True, so it can switch off a bypass that the constructor took from the
// settings.
NVX_DEF(params_set_bypass, "", (self), (bypass, "bool", false)) {
    return params_set_entry(self, "bypass_ssl_verification", bypass);
}
NVX_DEF(params_set_distributed, "", (self), (distributed_conf_dict, "dict")) {
    return params_set_entry(self, "distributed_conf_dict", distributed_conf_dict);
}
NVX_DEF(params_to_dict, "dict", (self)) { return get(self, "_additional_params_dict"); }

}  // namespace

// The blocks run in order, and the order matters: the two kinds of credentials look up CloudAuth
// as a module global, so its class statement must be bound first. ABC and Enum must be in the
// module by then too. Names used inside the function bodies, such as SSOError or LogHub, are
// looked up only when those functions are called.
void define_credentials(nb::module_& m) {
    {
        ClassStatement c(
            m, "CloudInstanceConfig", {},
            "How a worker is launched: disk size, launch settings, key pair, machine-image template, name\n"
            "and instance profile; each configuration gets a new `uuid`.");
        c.def("__init__", "instance_config_init"_def);
        c.def("get_safe_instance_profile_name", "safe_instance_profile_name"_def,
              "Return the instance profile name, or \"\" when there is none.");
        c.bind();
    }
    {
        // With ABC as base and three abstract members, Python refuses to create an instance of any
        // kind that leaves out `to_dict`, `get_ready` or `is_ready`.
        ClassStatement c(m, "CloudAuth", {global("ABC")},
                         "The credentials of a cloud account; each cloud has its kind.");
        c.def("to_dict", "abstract_to_dict"_def, Kind::abstract,
              "Return the credentials as a dict with their `cloud`, as stored.");
        c.def("get_ready", "does_nothing"_def, Kind::abstract,
              "Make the credentials ready to use (read what they refer to).");
        c.def("is_ready", "abstract_is_ready"_def, Kind::abstract_property,
              "Whether the credentials are complete enough to use.");
        c.bind();
    }
    {
        ClassStatement c(m, "LocalCloudAuth", {global("CloudAuth")},
                         "The credentials of the local system: none needed.");
        c.def("__init__", "local_auth_init"_def);
        c.def("to_dict", "local_auth_to_dict"_def, "Return {\"cloud\": \"local\"}.");
        c.def("__str__", "local_auth_str"_def);
        c.def("get_ready", "does_nothing"_def, "Do nothing: the local system needs no credentials.");
        c.def("is_ready", "always_true"_def, Kind::property, "Always True.");
        c.bind();
    }
    {
        ClassStatement c(m, "AWSCloudAuth", {global("CloudAuth")},
                         "AWS credentials: an access key pair (and session token), or a named AWS profile whose\n"
                         "keys are read through boto3 when first needed.");
        c.def("__init__", "aws_auth_init"_def);
        c.def("get_ready", "aws_auth_get_ready"_def,
              "Read the keys of the AWS profile, when one is named, through boto3.\n\n"
              "Raises SSOError when the profile's single sign-on token cannot be loaded or is refused.");
        c.def("is_ready", "aws_auth_is_ready"_def, Kind::property,
              "Whether both the access key id and the secret key are set.");
        // No separate definition is named here, so the NVX_DEF with the property's own name serves
        // as the getter.
        c.def("aws_access_key_id", Kind::property, "The access key id; read from the profile first while it is unset.");
        c.def("aws_secret_access_key", Kind::property,
              "The secret access key; read from the profile first while it is unset.");
        c.def("aws_session_token", Kind::property, "The session token, or None.");
        c.def("to_dict", "aws_auth_to_dict"_def,
              "Return the cloud, the access key id, the secret access key, the session token and the profile\n"
              "as a dict.");
        c.def("__str__", "aws_auth_str"_def);
        // These two have to exist as Python attributes: the functions above call them by name
        // through the object, not as C++ functions.
        c.def("_populate_keys_from_profile", "aws_auth_populate"_def);
        c.def("_needs_populating_access_key", "aws_auth_needs_populating"_def);
        c.bind();
    }
    {
        ClassStatement c(m, "CloudAuthFactory", {}, "Makes cloud credentials from their stored dict.");
        c.def("from_dict", "auth_from_dict"_def, Kind::static_method,
              "Return AWSCloudAuth or LocalCloudAuth after the dict's \"cloud\" (\"AWS\" or \"local\", any case).\n\n"
              "Raises SystemError for any other cloud.");
        c.bind();
    }
    {
        // The string type has to precede Enum among the bases, as Python requires of a data type
        // mixed into an Enum.
        ClassStatement c(m, "NodeState", {nb::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)), global("Enum")},
                         "The state of a worker machine: its title, display title and the names AWS and Kubernetes\n"
                         "give it.");
        c.annotate("display_title", "str")
            .annotate("aws_state", "Optional[str]")
            .annotate("k8s_state", "Optional[str]");
        // Python treats `__new__` as a static method that receives the class explicitly, which is
        // why node_state_new takes `cls` first.
        c.def("__new__", "node_state_new"_def, Kind::static_method);
        struct Row {
            const char *name, *title, *display, *aws, *k8s;
        };
        // A null column means the service has no name for that state. Titles must stay distinct,
        // because Enum turns a second member with an equal value into an alias of the first, and
        // iteration then skips it.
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
        // Turns a null column into None, since a Python string cannot be built from a null
        // pointer.
        auto maybe = [](const char* s) { return s ? nb::object(nb::str(s)) : nb::none(); };
        // The tuple holds the arguments of node_state_new after `cls`: STARTING becomes
        // ("Starting", "Starting", "Starting", None). The member's name is the attribute name and
        // not part of the tuple.
        for (const Row& r : rows) c.attr(r.name, nb::make_tuple(r.title, r.display, maybe(r.aws), maybe(r.k8s)));
        c.def("__str__", "node_state_str"_def);
        c.def("from_value", Kind::class_method,
              "Return the state whose title is `value`.\n\nRaises ValueError when no state has it.");
        c.def("from_aws_value", Kind::class_method,
              "Return the state AWS names `aws_value` (\"Running\", \"Shutting-down\", ...).\n\n"
              "Raises ValueError when no state has it.");
        c.def("from_k8s_value", Kind::class_method,
              "Return the state the console names `k8s_value` (\"RUNNING\", \"TERMINATING\", ...).\n\n"
              "Raises ValueError when no state has it.");
        c.bind();
    }
    {
        ClassStatement c(m, "AdditionalParams", {},
                         "Extra parameters a worker is launched with, kept as a dict; starts with the log levels,\n"
                         "the TLS bypass and the maps API key of the settings where they differ from the defaults.");
        c.def("__init__", "params_init"_def);
        c.def("set", "params_set"_def, "Set the parameter `key` to `value`.");
        c.def("set_startup_script", "params_set_startup_script"_def,
              "Set the script run when the worker starts (kept base64-encoded as \"startup_script_b64\").");
        c.def("set_image_pull_policy", "params_set_image_pull_policy"_def,
              "Set the container image pull policy: \"Always\", \"IfNotPresent\" or \"Never\".\n\n"
              "Raises AssertionError for any other policy.");
        c.def("set_bypass_ssl_verification", "params_set_bypass"_def,
              "Set whether the worker skips TLS certificate checks.");
        c.def("set_distributed_conf_dict", "params_set_distributed"_def,
              "Set the configuration of the distributed engine the worker joins.");
        c.def("to_dict", "params_to_dict"_def, "Return the parameters' dict itself (not a copy).");
        c.bind();
    }
}

}  // namespace nvx::cloud_spec
