// The console's model and app registry: prefixes, models and apps, their
// versions, deployment settings, tokens and publishing, with the converters
// of the registry's objects. Every call goes through the one request pattern
// (send); only a refused status becomes a result, everything else is raised.
#include "console_gateway.hpp"

namespace nvx::console_gateway {

namespace {

// --- value rules of the registry's objects ------------------------------------

// A JSON string as it is; numbers, booleans and null as str() writes them.
nb::object as_text(nb::handle v) { return PyUnicode_Check(v.ptr()) ? nb::borrow(v) : nb::object(str(v)); }

// int() of the value: integers (booleans as 1 or 0) unchanged, decimals cut
// toward zero, texts of a whole number parsed; null, other texts, arrays and
// objects refused with int()'s own error.
nb::object as_int(nb::handle v) { return nb::int_(nb::borrow(v)); }

// JSON true, or a text reading "true" in any letter case.
bool flag(nb::handle v) {
    // An identity test with the True object, so the number 1 does not count as true; it also fails
    // the text test below and gives false.
    if (v.ptr() == Py_True) return true;
    // "TRUE" and "True" pass once lowered, while " true" with a space, "1" and "yes" do not. Null,
    // numbers, arrays and objects give false without an error.
    return PyUnicode_Check(v.ptr()) && nb::object(v.attr("lower")()).equal(nb::str("true"));
}

// An absent key reads as false, so optional flags need no default from the server.
bool flag_of(nb::handle d, const char* key) { return contains(d, key) && flag(d[key]); }
// For required fields: an absent key raises KeyError from the lookup. A present null does not
// raise but becomes the text "None".
nb::object text_of(nb::handle d, const char* key) { return as_text(nb::object(d[key])); }
// The optional counterpart of text_of: only an absent key gives "". A present null still goes
// through as_text and becomes "None", unlike in raw_or_empty, which keeps it as None.
nb::object text_or_empty(nb::handle d, const char* key) {
    return contains(d, key) ? as_text(nb::object(d[key])) : nb::object(nb::str(""));
}
// Passed on as the console sent it, a present null included.
nb::object raw_or_empty(nb::handle d, const char* key) {
    return contains(d, key) ? nb::object(d[key]) : nb::object(nb::str(""));
}
// Absent and null give None, anything else int().
nb::object int_or_none(nb::handle d, const char* key) {
    // Worked values: absent gives None, null gives None, "7" gives 7 and 2.9 gives 2. An empty
    // text is not treated as absent; int() refuses it with ValueError.
    if (!contains(d, key)) return nb::none();
    nb::object v = d[key];
    return v.is_none() ? v : as_int(v);
}

// The versions of a model or app, drafts left out, each converted by the
// converter object (so an override is honoured).
nb::list versions_of(nb::handle self, nb::handle d, const char* key, const char* converter) {
    nb::list versions;
    // An absent key means no versions and gives an empty list. A present null is not the same:
    // iterating over it raises TypeError.
    if (!contains(d, key)) return versions;
    // Looked up on the object once before the loop, so a subclass's method is used for all
    // versions of this record.
    nb::object convert = self.attr(converter);
    for (nb::handle version : nb::iter(nb::object(d[key]))) {
        // The draft test comes before the conversion, so a draft that still lacks required fields
        // such as "stage" cannot make the whole model or app fail.
        if (flag_of(version, "draft")) continue;
        versions.append(convert(version));
    }
    return versions;
}

// Read from the client at the time of each call, so a converter assigned later takes effect on the
// next answer.
nb::object converter(nb::handle self) { return self.attr("response_converter"); }

// --- the request variants ------------------------------------------------------

// A list call: the non-empty filters in order (a flag only when true, sent as
// True) as a query prepared the HTTP library's way; no filter, no "?".
using Filters = std::vector<std::pair<const char*, nb::object>>;

// Truthiness decides what is sent: None, "" and False are all dropped. For example,
// with_write_access False, prefix_key None and prefix "abc" leave the query "?prefix=abc". The
// dict keeps insertion order, so the parameters follow the order in which the caller lists its
// filters.
nb::object with_query(nb::object url, const Filters& filters) {
    nb::dict params;
    for (const auto& [key, value] : filters)
        if (truthy(value)) params[key] = value;
    // Returning early keeps the URL exactly as api_url built it, without a pass through the
    // library's normalisation.
    if (params.size() == 0) return url;
    // PreparedRequest does the percent-encoding, so a filter value holding "&", "=" or a space
    // stays one value and cannot split into further parameters.
    nb::object prepared = import_attr("requests.models", "PreparedRequest")();
    prepared.attr("prepare_url")(url, params);
    nb::object prepared_url = prepared.attr("url");
    return truthy(prepared_url) ? prepared_url : url;
}

// A success answer's JSON in the shape its kind of call expects (a list call's
// array, an item's or form's object), else TypeError.
nb::object json_body(const HttpReply& reply, bool array) {
    // Meant for replies already found good: callers test the status first, because a refused
    // answer may carry a body of another shape. The shape is checked here so that converters fail
    // with a clear TypeError instead of a confusing lookup error further on.
    nb::object body = reply.json();
    if (array ? !PyList_Check(body.ptr()) : !PyDict_Check(body.ptr()))
        raise_text(
            PyExc_TypeError,
            (Text() << "Expected a JSON " << (array ? "array" : "object") << ", got " << class_name(body)).done());
    return body;
}
nb::object object_body(const HttpReply& reply) { return json_body(reply, false); }

// The shared body of the list methods. It leaves the method of the call at its default, sends, and
// runs each array element through the converter method named by convert_name. The outcome is a
// pair of records and result, and the records are a list in both cases.
nb::object list_call(nb::handle self, const char* path, const Filters& filters, const char* convert_name,
                     const char* message) {
    Call call;
    call.url = with_query(api_url(self, path), filters);
    HttpReply reply = send(self, call);
    // A refused status gives an empty list, not None, so callers can iterate without a test; the
    // result object is what tells refusal from an empty answer.
    if (!good(reply)) return pair(nb::list(), failure(self, reply, message));
    nb::object convert = converter(self).attr(convert_name);
    nb::object body = json_body(reply, true);
    nb::list records;
    // A failing element fails the whole call: no partial list.
    for (nb::handle element : body) {
        // Done per element and not once per call, so a pending signal need not wait until a long
        // list is converted.
        check_signals();
        records.append(convert(element));
    }
    return pair(records, success());
}

// The characters themselves are read, and an exact str copy goes into the path:
// a str subclass's own isdigit() or __radd__ must not decide what is sent.
bool ascii_digits(nb::handle text) {
    // The argument must already be a str, because the length macro does not check the type;
    // decimal_id tests that first.
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(text.ptr(), i);
        // Comparing code points with '0' to '9' also refuses digits of other scripts, which
        // Python's isdigit() would accept. "12" passes; "1/2", "-1" and " 12" do not.
        if (c < '0' || c > '9') return false;
    }
    // An empty text is refused, since it would leave an empty segment in the path.
    return n > 0;
}

// An identifier written into a path: an int other than a bool, or a text of
// ASCII digits, in decimal; anything else could name another endpoint under
// the bearer header, so it is refused before any request.
nb::object decimal_id(nb::handle id, const char* name) {
    // In Python bool is a subclass of int, so without the second test True would count as an
    // identifier. Going through int() before str() means the digits are written from a plain
    // integer.
    if (PyLong_Check(id.ptr()) && !PyBool_Check(id.ptr())) return str(nb::int_(nb::borrow(id)));
    if (PyUnicode_Check(id.ptr()) && ascii_digits(id)) {
        // The text is kept as given, not parsed: "007" stays "007", while the integer 7 gives "7".
        return checked(PyUnicode_FromObject(id.ptr()));
    }
    // The repr keeps the kind of value visible in the message: a refused text appears in quotes, a
    // refused True does not.
    raise_text(PyExc_ValueError,
               (Text() << "'" << name << "' must be an integer or a text of digits, not " << nb::repr(id)).done());
}

// Builds the path as collection, identifier, action: identifier 12 with "apphost/app-versions/"
// ends in "apphost/app-versions/12/publish/". The path argument must therefore end with a slash.
nb::object publish(nb::handle self, nb::handle id, const char* name, const char* path, const char* message) {
    // Must stay ahead of the request: a bad identifier raises ValueError here and nothing is sent,
    // so this case is not reported as a failed OPResult.
    nb::object segment = decimal_id(id, name);
    Call call;
    call.method = "PATCH";
    call.url = api_url(self, path) + segment + nb::str("/publish/");
    HttpReply reply = send(self, call);
    // The body of a successful answer is not read.
    return good(reply) ? success() : failure(self, reply, message);
}

// The identifier travels as a form field and not as part of the path, so decimal_id is not
// applied. The caller supplies the field name, because models and apps use different ones.
nb::object token(nb::handle self, const char* path, const char* id_field, nb::handle id, nb::handle upload,
                 const char* message) {
    Form form;
    form.add(id_field, id).add("upload", upload);
    Call call;
    call.url = api_url(self, path);
    call.form = form.fields();
    HttpReply reply = send(self, call);
    if (!good(reply)) return pair(nb::none(), failure(self, reply, message));
    // The token is handed on unconverted. A good answer without "token" raises KeyError instead of
    // giving a failed result.
    return pair(nb::object(reply.json()["token"]), success());
}

// POST of a registration form; the answer's "id" (when present) as an integer.
nb::object created_id(nb::handle self, const char* path, const Form& form, const char* message) {
    // Shared by create_model and get_or_create_app, which differ in path, form fields and message.
    Call call;
    call.method = "POST";
    call.url = api_url(self, path);
    call.form = form.fields();
    HttpReply reply = send(self, call);
    if (!good(reply)) return pair(nb::none(), failure(self, reply, message));
    nb::object body = object_body(reply);
    // An answer without "id" gives None together with success, so callers must look at the result,
    // not at None, to detect a refusal. An "id" of "15" gives 15; a null one raises from int().
    return pair(contains(body, "id") ? as_int(nb::object(body["id"])) : nb::none(), success());
}

// Like created_id, but the whole answer object is turned into a version record by the named
// converter method.
nb::object created_version(nb::handle self, const char* path, const Form& form, const char* convert_name,
                           const char* message) {
    Call call;
    call.method = "POST";
    call.url = api_url(self, path);
    call.form = form.fields();
    HttpReply reply = send(self, call);
    if (!good(reply)) return pair(nb::none(), failure(self, reply, message));
    // Conversion happens after the server has accepted the POST. An exception raised here, for
    // instance for a missing field, therefore does not mean that the version was not registered,
    // and repeating the call may not be harmless.
    return pair(converter(self).attr(convert_name)(object_body(reply)), success());
}

nb::object prefix_lookup(nb::handle self, const char* list_name, nb::handle prefix, nb::handle prefix_key) {
    // Also under -O; both are None when it fails, so the message names them as such.
    require(!(prefix.is_none() && prefix_key.is_none()),
            "You must either provide prefix or prefix_key. prefix: None , prefix_key :None");
    // The list method is called by name on the client, so an override is honoured, and with
    // keywords, so the parameter order does not matter. with_write_access is not passed and stays
    // at its default of false.
    auto [records, result] = unpack<2>(self.attr(list_name)("prefix"_a = prefix, "prefix_key"_a = prefix_key));
    // A failed call and an empty answer look alike: the result is dropped.
    if (truthy(result.attr("success")) && truthy(records)) return nb::object(records[nb::int_(0)]);
    return nb::none();
}

// Finds a single model or app through the matching list method. Unlike prefix_lookup it returns
// the result too, so a caller can tell a refused call from an empty answer.
nb::object name_lookup(nb::handle self, const char* list_name, const char* name_key, nb::handle prefix, nb::handle name,
                       const char* name_message) {
    // Empty texts are refused along with None. with_query would drop an empty filter, and the
    // first record of a wider list would then be returned as if it had matched.
    require(truthy(prefix), "prefix must not be None");
    require(truthy(name), name_message);
    nb::dict kwargs;
    kwargs["prefix"] = prefix;
    // The keyword differs between the two list methods, "model_name" or "app_name", which is why
    // the arguments are collected in a dict.
    kwargs[name_key] = name;
    auto [records, result] = unpack<2>(self.attr(list_name)(**kwargs));
    // The first record is taken without comparing its name again, so the match rests on the
    // server's filtering. When nothing matches, the pair is None with a successful result.
    if (truthy(result.attr("success")) && truthy(records)) return pair(nb::object(records[nb::int_(0)]), result);
    return pair(nb::none(), result);
}

}  // namespace

// --- converters ---------------------------------------------------------------

NVX_DEF(convert_model_prefix_dict_to_model_prefix, "ModelPrefix", (model_prefix_dict, "dict")) {
    nb::handle d = model_prefix_dict;
    nb::object key = text_of(d, "key"), prefix = text_of(d, "prefix");
    return global("ModelPrefix")("key"_a = key, "prefix"_a = prefix);
}

// "key" and "prefix" are required and raise KeyError when absent. The other fields fall back to
// "", None or False; a null visible_name, description or icon stays None.
NVX_DEF(convert_app_prefix_dict_to_app_prefix, "AppPrefix", (app_prefix_dict, "dict")) {
    nb::handle d = app_prefix_dict;
    nb::object key = text_of(d, "key"), prefix = text_of(d, "prefix");
    nb::object visible_name = raw_or_empty(d, "visible_name");
    nb::object description = raw_or_empty(d, "description");
    nb::object icon = raw_or_empty(d, "icon");
    nb::object sort_order = int_or_none(d, "sort_order");
    bool has_extra_conf = flag_of(d, "has_extra_conf");
    bool has_extra_secret = flag_of(d, "has_extra_secret");
    return global("AppPrefix")("key"_a = key, "prefix"_a = prefix, "visible_name"_a = visible_name,
                               "description"_a = description, "icon"_a = icon, "sort_order"_a = sort_order,
                               "has_extra_conf"_a = has_extra_conf, "has_extra_secret"_a = has_extra_secret);
}

// "id", "name" and "model_prefix" are required, "model_versions" is not. The nested prefix and
// versions go through methods of this same converter object, so a subclass can change one level
// without rewriting the others.
NVX_DEF(convert_model_dict_to_model_meta, "ModelMeta", (self), (model_dict, "dict")) {
    nb::handle d = model_dict;
    nb::list versions = versions_of(self, d, "model_versions", "convert_model_version_dict_to_model_version");
    nb::object model_id = as_int(nb::object(d["id"]));
    nb::object name = text_of(d, "name");
    nb::object prefix = self.attr("convert_model_prefix_dict_to_model_prefix")(nb::object(d["model_prefix"]));
    return global("ModelMeta")("model_id"_a = model_id, "name"_a = name, "model_prefix"_a = prefix,
                               "model_versions"_a = versions);
}

// Works as the model conversion does, with further optional fields. sort_order keeps the
// difference between unset (None) and 0, and drafts are already gone from app_versions.
NVX_DEF(convert_app_dict_to_app_meta, "AppMeta", (self), (app_dict, "dict")) {
    nb::handle d = app_dict;
    nb::object app_id = as_int(nb::object(d["id"]));
    nb::object name = text_of(d, "name");
    nb::object prefix = self.attr("convert_app_prefix_dict_to_app_prefix")(nb::object(d["app_prefix"]));
    nb::list versions = versions_of(self, d, "app_versions", "convert_app_version_dict_to_app_version");
    nb::object visible_name = raw_or_empty(d, "visible_name");
    nb::object description = raw_or_empty(d, "description");
    nb::object owner_email = raw_or_empty(d, "owner_email");
    nb::object icon = raw_or_empty(d, "icon");
    nb::object sort_order = int_or_none(d, "sort_order");
    bool has_extra_conf = flag_of(d, "has_extra_conf");
    bool has_extra_secret = flag_of(d, "has_extra_secret");
    return global("AppMeta")("app_id"_a = app_id, "name"_a = name, "app_prefix"_a = prefix, "app_versions"_a = versions,
                             "visible_name"_a = visible_name, "description"_a = description,
                             "owner_email"_a = owner_email, "icon"_a = icon, "sort_order"_a = sort_order,
                             "has_extra_conf"_a = has_extra_conf, "has_extra_secret"_a = has_extra_secret);
}

// Builds both kinds of version record. deployment_key serves twice, as the key read from the
// answer and as the keyword of the record's constructor, so the two names must stay equal.
static nb::object version_record(nb::handle self, nb::handle d, const char* record, const char* deployment_key,
                                 const char* deployment_converter) {
    nb::object version_id = as_int(nb::object(d["id"]));
    nb::object version = text_of(d, "version");
    nb::object deployment = self.attr(deployment_converter)(nb::object(d[deployment_key]));
    // The key itself must be present, otherwise the lookup raises KeyError; only its value may be
    // null or empty, and both of those become None.
    nb::object stage_value = d["stage"];
    nb::object stage = truthy(stage_value) ? as_text(stage_value) : nb::none();
    nb::dict kwargs;
    kwargs["version_id"] = version_id;
    kwargs["version"] = version;
    kwargs[deployment_key] = deployment;
    kwargs["stage"] = stage;
    return global(record)(**kwargs);
}

NVX_DEF(convert_model_version_dict_to_model_version, "ModelMetaVersion", (self), (version_dict, "dict")) {
    return version_record(self, version_dict, "ModelMetaVersion", "model_deployment",
                          "convert_model_deployment_dict_to_model_deployment");
}

NVX_DEF(convert_app_version_dict_to_app_version, "AppMetaVersion", (self), (version_dict, "dict")) {
    return version_record(self, version_dict, "AppMetaVersion", "app_deployment_setting",
                          "convert_app_deployment_setting_dict_to_app_deployment_setting");
}

// Model and app deployments share the same six fields, so one builder serves both and only the
// record's name differs. "key" and "name" are required; the remaining texts default to "" and
// startup_script to false.
static nb::object deployment_record(const char* record, nb::handle d) {
    bool startup_script = flag_of(d, "startup_script");
    nb::object key = text_of(d, "key"), name = text_of(d, "name");
    return global(record)("key"_a = key, "name"_a = name, "worker_type"_a = text_or_empty(d, "worker_type"),
                          "scaling"_a = text_or_empty(d, "scaling"), "startup_script"_a = startup_script,
                          "custom_image"_a = text_or_empty(d, "custom_image"));
}

// Takes no self, yet version_record and list_call still reach it as an attribute of the converter
// object, so it can be overridden like the others.
NVX_DEF(convert_model_deployment_dict_to_model_deployment, "ModelDeployment", (model_depl_dict, "dict")) {
    return deployment_record("ModelDeployment", model_depl_dict);
}

NVX_DEF(convert_app_deployment_setting_dict_to_app_deployment_setting, "AppDeploymentSetting",
        (app_depl_setting_dict, "dict")) {
    return deployment_record("AppDeploymentSetting", app_depl_setting_dict);
}

// --- prefixes ----------------------------------------------------------------

NVX_DEF(get_model_prefixes, "Tuple[List[ModelPrefix], OPResult]", (self), (with_write_access, "bool", false),
        (prefix, "Optional[str]", nvx::none_value), (prefix_key, "Optional[str]", nvx::none_value)) {
    // The flag is reduced to a real bool first, so any truthy argument is sent as "True"; a false
    // one is left out of the query altogether.
    return list_call(self, "modelhost/model-prefixes/",
                     {{"with_write_access", nb::bool_(truthy(with_write_access))},
                      {"prefix_key", nb::borrow(prefix_key)},
                      {"prefix", nb::borrow(prefix)}},
                     "convert_model_prefix_dict_to_model_prefix", "Could not get model prefix list.");
}

// The app counterpart of get_model_prefixes, with the same filters in the same order but its own
// path and converter.
NVX_DEF(get_app_prefixes, "Tuple[List[AppPrefix], OPResult]", (self), (with_write_access, "bool", false),
        (prefix, "Optional[str]", nvx::none_value), (prefix_key, "Optional[str]", nvx::none_value)) {
    return list_call(self, "apphost/app-prefixes/",
                     {{"with_write_access", nb::bool_(truthy(with_write_access))},
                      {"prefix_key", nb::borrow(prefix_key)},
                      {"prefix", nb::borrow(prefix)}},
                     "convert_app_prefix_dict_to_app_prefix", "Could not get app prefix list.");
}

// Gives None both when no prefix matches and when the call was refused. A caller that needs the
// reason has to use get_model_prefixes, which returns the result as well.
NVX_DEF(get_model_prefix, "Optional[ModelPrefix]", (self), (prefix, "Optional[str]", nvx::none_value),
        (prefix_key, "Optional[str]", nvx::none_value)) {
    return prefix_lookup(self, "get_model_prefixes", prefix, prefix_key);
}
NVX_DEF(get_app_prefix, "Optional[AppPrefix]", (self), (prefix, "Optional[str]", nvx::none_value),
        (prefix_key, "Optional[str]", nvx::none_value)) {
    return prefix_lookup(self, "get_app_prefixes", prefix, prefix_key);
}

// --- models and apps -----------------------------------------------------------

NVX_DEF(get_models, "Tuple[List[ModelMeta], OPResult]", (self), (prefix_key, "Optional[str]", nvx::none_value),
        (prefix, "Optional[str]", nvx::none_value), (model_name, "Optional[str]", nvx::none_value)) {
    // The filters are independent and combine in one query; with none of them set, the plain
    // collection is requested.
    return list_call(self, "modelhost/models/",
                     {{"prefix_key", nb::borrow(prefix_key)},
                      {"prefix", nb::borrow(prefix)},
                      {"model_name", nb::borrow(model_name)}},
                     "convert_model_dict_to_model_meta", "Could not get model list.");
}

NVX_DEF(get_apps, "Tuple[List[AppMeta], OPResult]", (self), (prefix_key, "Optional[str]", nvx::none_value),
        (prefix, "Optional[str]", nvx::none_value), (app_name, "Optional[str]", nvx::none_value)) {
    return list_call(
        self, "apphost/apps/",
        {{"prefix_key", nb::borrow(prefix_key)}, {"prefix", nb::borrow(prefix)}, {"app_name", nb::borrow(app_name)}},
        "convert_app_dict_to_app_meta", "Could not get app list.");
}

// Both arguments must be non-empty, and this is checked before any request is made.
NVX_DEF(get_model_by_prefix_and_name, "Tuple[Optional[ModelMeta], OPResult]", (self), (prefix, "str"),
        (model_name, "str")) {
    return name_lookup(self, "get_models", "model_name", prefix, model_name, "model_name must not be None");
}

NVX_DEF(get_app_by_prefix_and_name, "Tuple[Optional[AppMeta], OPResult]", (self), (prefix, "str"), (app_name, "str")) {
    return name_lookup(self, "get_apps", "app_name", prefix, app_name, "app_name must not be None");
}

// --- registering models and apps -------------------------------------------------

NVX_DEF(create_model, "Tuple[Optional[int], OPResult]", (self), (name, "str"), (prefix_key, "str")) {
    Form form;
    form.add("name", name).add("prefix_key", prefix_key);
    // On success the first element of the pair is the new model's id as an integer, not a
    // ModelMeta; get_model_by_id can fetch the record from it.
    return created_id(self, "modelhost/models/", form, "Could not create model");
}

// A single POST does all the work; no lookup is made beforehand on this side.
NVX_DEF(get_or_create_app, "Tuple[Optional[int], OPResult]", (self), (name, "str"), (prefix_key, "str"),
        (deployment_setting_key, "str"), (visible_name, "Optional[str]", nvx::none_value),
        (description, "Optional[str]", nvx::none_value), (icon, "Optional[str]", nvx::none_value)) {
    Form form;
    form.add("name", name).add("prefix_key", prefix_key).add("deployment_setting_key", deployment_setting_key);
    // None and "" both leave the field out of the form, so an empty text cannot be used here to
    // clear a value.
    if (truthy(visible_name)) form.add("visible_name", visible_name);
    if (truthy(description)) form.add("description", description);
    if (truthy(icon)) form.add("icon", icon);
    return created_id(self, "apphost/apps/", form, "Could not create app");
}

// --- versions ------------------------------------------------------------------

NVX_DEF(create_model_meta_version, "Tuple[Optional[ModelMetaVersion], OPResult]", (self), (model_id, "int"),
        (deployment_key, "str"), (version, "Optional[str]", nvx::none_value)) {
    Form form;
    // The model's id is sent under the name "model_meta_id". version is handed to the form even
    // when it is None, unlike the optional fields of get_or_create_app.
    form.add("model_meta_id", model_id).add("deployment_key", deployment_key).add("version", version);
    return created_version(self, "modelhost/model-versions/", form, "convert_model_version_dict_to_model_version",
                           "Could not create model version");
}

NVX_DEF(create_app_meta_version, "Tuple[Optional[AppMetaVersion], OPResult]", (self), (app_id, "int"),
        (deployment_setting_key, "str"), (version, "Optional[str]", nvx::none_value)) {
    Form form;
    // The same pattern as for models, with "app_meta_id" and "deployment_setting_key" as the field
    // names.
    form.add("app_meta_id", app_id).add("deployment_setting_key", deployment_setting_key).add("version", version);
    return created_version(self, "apphost/app-versions/", form, "convert_app_version_dict_to_app_version",
                           "Could not create app version");
}

// --- deployment settings ---------------------------------------------------------

NVX_DEF(get_model_deployments, "Tuple[List[ModelDeployment], OPResult]", (self)) {
    // With an empty filter list with_query returns the URL unchanged, so no query is sent.
    return list_call(self, "modelhost/model-deployments/", {}, "convert_model_deployment_dict_to_model_deployment",
                     "Could not get model deployment list.");
}

NVX_DEF(get_app_deployment_settings, "Tuple[List[AppDeploymentSetting], OPResult]", (self)) {
    return list_call(self, "apphost/app-deployments/", {},
                     "convert_app_deployment_setting_dict_to_app_deployment_setting",
                     "Could not get app deployment setting list.");
}

// --- tokens ----------------------------------------------------------------------

NVX_DEF(get_model_token, "Tuple[Optional[str], OPResult]", (self), (model_id, "int"), (upload, "bool")) {
    // The field is "model_id" here, not the "model_meta_id" used when a version is created.
    return token(self, "modelhost/model-auth/", "model_id", model_id, upload, "Could not get model auth token");
}

NVX_DEF(get_app_token, "Tuple[Optional[str], OPResult]", (self), (app_id, "int"), (upload, "bool")) {
    return token(self, "apphost/app-auth/", "app_id", app_id, upload, "Could not get app auth token.");
}

// --- publishing and the model by id --------------------------------------------------

NVX_DEF(publish_model_meta_version, "OPResult", (self), (model_meta_version_id, "int")) {
    // The parameter's name is passed along so that a refused value is reported under the name the
    // caller used, as in "'model_meta_version_id' must be an integer or a text of digits, not
    // True".
    return publish(self, model_meta_version_id, "model_meta_version_id", "modelhost/model-versions/",
                   "Could not publish model meta version");
}

NVX_DEF(publish_app_meta_version, "OPResult", (self), (app_meta_version_id, "int")) {
    return publish(self, app_meta_version_id, "app_meta_version_id", "apphost/app-versions/",
                   "Could not publish app meta version");
}

NVX_DEF(get_model_by_id, "Tuple[Optional[ModelMeta], OPResult]", (self), (model_id, "int")) {
    // Checked before the URL is built, so a value that is not an identifier raises ValueError and
    // no request goes out.
    nb::object id = decimal_id(model_id, "model_id");
    Call call;
    call.url = api_url(self, "modelhost/models/") + id + nb::str("/");
    HttpReply reply = send(self, call);
    if (!good(reply)) {
        // The message is put together here because it carries the identifier, in the same decimal
        // form as in the path: for 42 it ends in "model_id 42".
        nb::str message = (Text() << "Could not get model. model_id " << id).done();
        return pair(nb::none(), failure(self, reply, message));
    }
    // The answer is a single object, not an array, but it goes through the same converter as the
    // elements of get_models, so draft versions are left out here too.
    return pair(converter(self).attr("convert_model_dict_to_model_meta")(object_body(reply)), success());
}

}  // namespace nvx::console_gateway
