// Workers on the console (list, launch, terminate), worker sizes and images,
// the worker counter and the cluster definition, with their converters.
#include "console_gateway.hpp"

namespace nvx::console_gateway {

namespace {

// Lists, launches and terminates workers through the console's HTTP API, and fetches worker sizes,
// images, a naming counter and the cluster's names. Replies pass from send through the converters,
// which are called as Python attributes of the response converter and turn JSON records into the
// program's own objects. Listing and launching share the pod converter: a launch passes in its own
// configuration, while a listing lets the converter build one from the record. Launching may first
// ask for the counter to name the worker. The helpers at the top settle loosely typed JSON values
// and keep proxy passwords and launch parameters out of the debug log.
constexpr const char* workers_path = "workernode/workernode/";

bool is_bool(nb::handle v) { return PyBool_Check(v.ptr()); }
// Python's bool is a subclass of int, so PyLong_Check accepts True; without the exclusion a JSON
// true would pass as the number 1.
bool is_number(nb::handle v) { return !is_bool(v) && (PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())); }

// A JSON string as it is, a number in decimal digits.
nb::object as_text(nb::handle v) { return PyUnicode_Check(v.ptr()) ? nb::borrow(v) : nb::object(str(v)); }

// The boolean true, or a text reading "true" in any letter case.
bool flag(nb::handle v) {
    // Never refuses a value: "True" gives true, while the number 1, null and "yes" all give false.
    if (v.ptr() == Py_True) return true;
    return PyUnicode_Check(v.ptr()) && nb::object(v.attr("lower")()).equal(nb::str("true"));
}

// A number unchanged, a text holding a decimal number parsed; anything else refused.
nb::object as_decimal(nb::handle v, const char* key) {
    // The number 4 stays an int and the text "3.75" becomes 3.75. A text that is no number raises
    // ValueError from the conversion, not the TypeError below, which is for other types such as
    // null or a boolean.
    if (is_number(v)) return nb::borrow(v);
    if (PyUnicode_Check(v.ptr())) return nb::float_(nb::borrow(v));
    raise_text(PyExc_TypeError, (Text() << "'" << key << "' must be a number, not " << class_name(v)).done());
}

// An integral number unchanged, a decimal cut toward zero, a text of a whole number parsed.
nb::object as_integer(nb::handle v) {
    // 12.7 becomes 12 and "12" becomes 12, but "12.7" raises ValueError, because int() does not
    // parse a decimal text.
    if (is_number(v) || PyUnicode_Check(v.ptr())) return nb::int_(nb::borrow(v));
    raise_text(PyExc_TypeError, (Text() << "'new_counter' must be a number, not " << class_name(v)).done());
}

// The fallback stands in only for an absent key; a key that is present with null yields None.
nb::object member_or(nb::handle d, const char* key, nb::handle fallback) {
    nb::str k(key);
    return contains(d, k) ? nb::object(d[k]) : nb::borrow(fallback);
}

nb::object worker_port(nb::handle self) {
    // Derived from the region's ssl setting alone; both the listing and the launch give this port
    // to their machines.
    return nb::int_(truthy(self.attr("region").attr("k8s_config").attr("ssl")) ? 443 : 80);
}

// A proxy address with its user and password taken out, for log lines: all
// between the scheme's "://" (or the start, as requests also takes an address
// without a scheme) and the last "@" goes, so a "#" or "/" typed unescaped into
// a password cannot leave part of it behind.
nb::object without_credentials(nb::handle address) {
    // "u:a@b@proxy:80" has no scheme, so the head is empty and the cut at the last "@" leaves
    // "proxy:80". Without any "@", rpartition puts the whole text in its third item, so an address
    // with no credentials comes out unchanged.
    nb::object text = str(address);
    auto [scheme, separator, rest] = unpack<3>(text.attr("partition")("://"));
    nb::object head = truthy(separator) ? nb::object(scheme + separator) : nb::object(nb::str(""));
    nb::object authority = truthy(separator) ? nb::borrow(rest) : text;
    return head + nb::object(authority.attr("rpartition")("@"))[nb::int_(2)];
}

nb::object shown_proxies(nb::handle proxies) {
    // Anything but a dict, None included, is shown as plain text with no masking.
    if (!PyDict_Check(proxies.ptr())) return str(proxies);
    // A new dict is filled, because the original still has to carry the credentials for the
    // request itself.
    nb::dict shown;
    // A snapshot: str() of an address runs its own __str__, which may change the dict.
    for (const auto& [scheme, address] : items_of(proxies)) shown[scheme] = without_credentials(address);
    return str(shown);
}

// The form as name/value pairs for the launch's debug line; the launch
// parameters' value stays out of logs.
nb::object shown_form(nb::handle fields) {
    nb::list shown;
    // Each field must be a pair. The order is kept, so the log shows the form as it is sent, apart
    // from the masked value.
    for (nb::handle field : fields) {
        auto [name, value] = unpack<2>(field);
        if (name.equal(nb::str("additional_params"))) shown.append(nb::make_tuple(name, "<omitted>"));
        else shown.append(nb::make_tuple(name, value));
    }
    return str(shown);
}

// Base64 of json.dumps of the parameter dictionary, as the region hub decodes it.
nb::object params_wire_form(nb::handle params) {
    // Text to bytes to Base64 and back to text, as a form field needs: an empty dictionary is "{}"
    // in JSON and "e30=" on the wire.
    std::string json = json_dumps(params.attr("to_dict")());
    nb::bytes data(json.data(), json.size());
    return import_attr("base64", "b64encode")(data).attr("decode")("ascii");
}

}  // namespace

// --- converters --------------------------------------------------------------

NVX_DEF(convert_worker_node_type_dict_to_instance_type, "CloudInstanceTypeDef", (wn_type_dict, "dict")) {
    // "name", "cpu_cores" and "memory_gb" must be present or the lookup raises; "gpus", "default"
    // and "distributed" may be missing.
    nb::handle d = wn_type_dict;
    nb::object gpus = member_or(d, "gpus", nb::float_(0.0));
    // The membership test has to come first, since indexing an absent key raises instead of giving
    // a false value.
    bool is_default = contains(d, "default") && flag(d["default"]);
    bool distributed = contains(d, "distributed") && flag(d["distributed"]);
    nb::object name = d["name"];
    nb::object cpu_cores = as_decimal(nb::object(d["cpu_cores"]), "cpu_cores");
    nb::object memory_gb = as_decimal(nb::object(d["memory_gb"]), "memory_gb");
    // What the record does not supply, such as power, discount, network and regions, is filled
    // with constants.
    return global("CloudInstanceTypeDef")("cloud"_a = "k8s", "instance_type"_a = name, "power"_a = 0.0,
                                          "cpu_cores"_a = cpu_cores, "memory_gb"_a = memory_gb, "gpu_cores"_a = gpus,
                                          "local_ssd"_a = nb::none(), "network"_a = nb::none(),
                                          "instance_family_list"_a = nb::list(), "available_regions"_a = nb::list(),
                                          "discount"_a = 0.0, "default"_a = is_default, "distributed"_a = distributed);
}

NVX_DEF(convert_worker_node_template_dict_to_instance_template, "InstanceTemplate", (wn_template_dict, "dict"),
        (region, "K8sRegion")) {
    nb::handle d = wn_template_dict;
    // A missing, null or empty script ends up as the empty text, never as None. Otherwise the
    // decoded bytes must be valid UTF-8, or the conversion raises.
    nb::object script = nb::str("");
    nb::str script_key("startup_script_b64");
    if (contains(d, script_key)) {
        nb::object encoded = d[script_key];
        // Characters outside the Base64 alphabet (line breaks) are skipped.
        if (truthy(encoded)) script = import_attr("base64", "b64decode")(encoded).attr("decode")("utf-8");
    }
    nb::object order = member_or(d, "order", nb::int_(-1000000));
    // The image URL doubles as the template's identifier, and launch_node later sends that
    // identifier as "container_image".
    nb::object url = as_text(nb::object(d["url"]));
    // Recognised by the URL alone, case-sensitively: "repo/worker-gpu:1.2" counts as a GPU image.
    bool is_gpu = contains(url, "-gpu");
    // Without a name of its own the template takes the URL up to the first colon, so
    // "repo/worker-gpu:1.2" is called "repo/worker-gpu".
    nb::object name = contains(d, "name") ? as_text(nb::object(d["name"]))
                                          : nb::object(nb::object(url.attr("partition")(":"))[nb::int_(0)]);
    nb::object description =
        contains(d, "description") ? as_text(nb::object(d["description"])) : nb::object(nb::str(""));
    // The creation date is the local time of this conversion, not something the record holds, so
    // two listings give the same image different dates.
    nb::object now = import_attr("datetime", "datetime").attr("now")();
    // All three versions are required keys; a record lacking one raises KeyError.
    nb::object version = d["version"], min_app = d["min_app_version"], rec_app = d["rec_app_version"];
    return global("InstanceTemplate")("instance_template_id"_a = url, "region"_a = region, "name"_a = name,
                                      "created_date"_a = now, "is_gpu"_a = is_gpu, "version"_a = version,
                                      "min_app_version"_a = min_app, "rec_app_version"_a = rec_app,
                                      "startup_script"_a = script, "order"_a = order, "description"_a = description);
}

NVX_DEF(convert_pod_state_to_node_state, "NodeState", (pod_state, "str")) {
    return global("NodeState").attr("from_k8s_value")(pod_state);
}

NVX_DEF(convert_pod_dict_to_cloud_machine, "K8sCloudMachine", (self), (pod, "dict"), (port, "int"),
        (region, "K8sRegion"), (token_desk, "K8sTokenManager"),
        (instance_config, "Optional[CloudInstanceConfig]", nvx::none_value),
        (additional_params, "Optional[AdditionalParams]", nvx::none_value)) {
    nb::object config = nb::borrow(instance_config);
    // "name" must be present even when "display_name" then replaces it.
    nb::object name = pod["name"];
    if (contains(pod, "display_name")) name = pod["display_name"];
    // Written into the caller's record, which keeps it.
    nb::object wn_type = pod["wn_type"];
    // Guarantees the key for later readers of the record; an existing value is left alone.
    if (!contains(wn_type, "default")) wn_type["default"] = false;
    // Happens for listed workers, whose configuration is not known here. Only the image and region
    // can be recovered, so the rebuilt template holds nothing else, and "container_image" becomes
    // mandatory in that case.
    if (config.is_none()) {
        check_that([&] { return contains(pod, "container_image"); });
        nb::object image = as_text(nb::object(pod["container_image"]));
        nb::object tmpl = global("InstanceTemplate")("instance_template_id"_a = image, "region"_a = region);
        config = global("CloudInstanceConfig")("instance_template"_a = tmpl);
    }
    check_that([&] { return contains(pod, "instance_id"); });
    // Serves as both instance_id and uuid of the machine, so the two are equal.
    nb::object instance_id = as_text(nb::object(pod["instance_id"]));
    check_that([&] { return contains(pod, "wn_type"); });
    nb::object type_def = self.attr("convert_worker_node_type_dict_to_instance_type")(pod["wn_type"]);
    nb::object state = self.attr("convert_pod_state_to_node_state")(pod["state"]);
    // Every machine gets the region's host address; the address does not tell workers apart, the
    // instance_id does.
    nb::object dns = region.attr("k8s_config").attr("host_dns");
    return global("K8sCloudMachine")(
        "region"_a = region, "instance_id"_a = instance_id, "instance_type_def"_a = type_def, "uuid"_a = instance_id,
        "name"_a = name, "dns_address"_a = dns, "token_desk"_a = token_desk, "port"_a = port, "state"_a = state,
        "instance_config"_a = config, "additional_params"_a = additional_params);
}

// --- workers -----------------------------------------------------------------

NVX_DEF(get_cloud_machines, "Tuple[Optional[List[K8sCloudMachine]], OPResult]", (self)) {
    Call call;
    call.url = api_url(self, workers_path);
    HttpReply reply = send(self, call);
    nb::list machines;
    if (!good(reply)) return pair(machines, failure(self, reply, "Could not list Workers"));
    nb::object converter = self.attr("response_converter");
    // Read once before the loop, so the machines of one listing are all built from the same
    // region, token manager and port.
    nb::object region = self.attr("region"), tokens = self.attr("k8s_token_manager"), port = worker_port(self);
    for (nb::handle record : reply.json()) {
        check_signals();
        nb::object params = nb::none();
        // Records without this key get None; the others have their dictionary wrapped in
        // AdditionalParams.
        if (contains(record, "additional_params_dict"))
            params = global("AdditionalParams")(record["additional_params_dict"]);
        // Passing no instance_config makes the converter build one, so each listed record must
        // have "container_image". An exception for one record ends the listing.
        machines.append(converter.attr("convert_pod_dict_to_cloud_machine")(
            record, "port"_a = port, "region"_a = region, "token_desk"_a = tokens, "instance_config"_a = nb::none(),
            "additional_params"_a = params));
    }
    return pair(machines, success());
}

NVX_DEF(launch_node, "Tuple[Optional[CloudMachine], OPResult]", (self), (instance_type_def, "CloudInstanceTypeDef"),
        (instance_config, "CloudInstanceConfig"), (auto_shut_down_minutes, "Optional[int]", nvx::none_value),
        (additional_params, "Optional[AdditionalParams]", nvx::none_value)) {
    nb::handle type_def = instance_type_def, config = instance_config, minutes = auto_shut_down_minutes,
               params = additional_params;
    // The generated name is written into the caller's configuration. Launching again with the same
    // object therefore sends the same name, say "Worker-7", and does not ask for a new counter.
    if (nb::object(config.attr("name")).is_none()) {
        nb::object number = self.attr("get_new_worker_counter")();
        config.attr("name") = (Text() << "Worker-" << number).done();
    }
    Call call;
    call.method = "POST";
    call.url = api_url(self, workers_path);
    nb::object tmpl = config.attr("instance_template");
    // A template is required because its identifier is the image to run; the launch stops here
    // before anything is posted.
    check(!tmpl.is_none());
    Form form;
    form.add("container_image", nb::object(tmpl.attr("instance_template_id")))
        .add("display_name", nb::object(config.attr("name")))
        .add("worker_node_type", nb::object(type_def.attr("instance_type")));
    // None and 0 both leave the field out of the form, whereas 30 is sent as given.
    if (!minutes.is_none() && !minutes.equal(nb::int_(0))) form.add("auto_shut_down_minutes", minutes);
    if (!params.is_none()) form.add("additional_params", params_wire_form(params));
    call.form = form.fields();
    // Fetched once and handed to send as well, so the settings in the debug line are the ones the
    // request uses.
    RequestsProxies settings = proxy_settings();
    // Both the form and the proxies pass through their masking helpers; print neither directly
    // when changing this line.
    Logger::of(self).debug(
        (Text() << "Launching worker with api: " << call.url << " \nrequest: " << shown_form(call.form)
                << " \nproxies: " << shown_proxies(settings.proxies) << " verify: " << settings.verify)
            .done());
    HttpReply reply = send(self, call, settings);
    if (!good(reply)) return pair(nb::none(), failure(self, reply, "Could not start a new Worker."));
    Logger::of(self).debug("Launching worker api response is ok");
    nb::object record = reply.json();
    // The caller's configuration is passed in, so the converter skips its rebuild and the reply
    // needs no "container_image". It must still hold "name", "wn_type", "instance_id" and "state".
    nb::object machine = self.attr("response_converter")
                             .attr("convert_pod_dict_to_cloud_machine")(
                                 record, "port"_a = worker_port(self), "region"_a = self.attr("region"),
                                 "token_desk"_a = self.attr("k8s_token_manager"), "instance_config"_a = config,
                                 "additional_params"_a = params);
    return pair(machine, success());
}

NVX_DEF(terminate_node, "OPResult", (self), (instance_id, "str"), (stop_reason, "Optional[str]", nvx::none_value)) {
    // None and the empty string both become "api_requested", so the query value is not left blank
    // by a missing reason.
    nb::object reason = truthy(stop_reason) ? nb::object(str(stop_reason)) : nb::object(nb::str("api_requested"));
    // Spaces are removed, not escaped: "user asked" is sent as "userasked".
    reason = reason.attr("replace")(" ", "");
    Call call;
    call.method = "DELETE";
    // The identifier is one path segment and the reason one query value, whatever they hold.
    call.url =
        api_url(self, workers_path) + path_segment(instance_id) + nb::str("/?stop_reason=") + query_value(reason);
    HttpReply reply = send(self, call);
    return good(reply) ? success() : failure(self, reply, "Could not terminate Worker.");
}

// --- sizes, images, counter, cluster -----------------------------------------

static nb::object converted_list(nb::handle self, const char* path, const char* converter_name, bool with_region,
                                 const char* msg) {
    Call call;
    call.url = api_url(self, path);
    HttpReply reply = send(self, call);
    nb::list out;
    if (!good(reply)) return pair(out, failure(self, reply, msg));
    // The converter is found by name at run time, so renaming one means changing the text passed
    // by the callers below. The lookup takes place only after a good reply.
    nb::object convert = self.attr("response_converter").attr(converter_name);
    nb::object region = self.attr("region");
    for (nb::handle item : reply.json()) {
        check_signals();
        // with_region must match the converter's signature: the template converter takes a region
        // as its second argument, the size converter takes none.
        out.append(with_region ? convert(item, region) : convert(item));
    }
    return pair(out, success());
}

NVX_DEF(list_instance_types, "Tuple[List[CloudInstanceTypeDef], OPResult]", (self)) {
    return converted_list(self, "workernode/workernodetype/", "convert_worker_node_type_dict_to_instance_type", false,
                          "Could not get Worker types.");
}

NVX_DEF(list_instance_templates, "Tuple[List[InstanceTemplate], OPResult]", (self)) {
    return converted_list(self, "workernode/workernodetemplate/",
                          "convert_worker_node_template_dict_to_instance_template", true,
                          "Could not get current available Worker versions. ");
}

NVX_DEF(get_new_worker_counter, "int", (self)) {
    // A bad reply, a missing key and an ordinary exception all end at the random number below, so
    // that launch_node can still name its worker when the counter is unavailable.
    try {
        Call call;
        call.url = api_url(self, "workernode/worker-counter/");
        HttpReply reply = send(self, call);
        if (good(reply)) {
            nb::object body = reply.json();
            // Converted inside the try block, so a value that as_integer refuses is handled by the
            // catch below along with request errors.
            if (contains(body, "new_counter")) return as_integer(nb::object(body["new_counter"]));
            Logger::of(self).warning("new_counter not found ins response while getting new worker counter");
        } else {
            Logger::of(self).warning((Text() << "Issue getting new worker counter: " << reply.shown_text()).done());
        }
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        Logger::of(self).warning("Issue getting new worker counter", exc_info(e));
    }
    // randint includes both ends, so the result runs from 10000 to 100000. It is not checked
    // against existing workers, so treat it as a label, not a unique number.
    return import_attr("random", "randint")(10000, 100000);
}

NVX_DEF(get_cluster_definition, "Tuple[Optional[K8sClusterDefinition], OPResult]", (self)) {
    Call call;
    call.url = api_url(self, "central/clusterdefinition/");
    try {
        // Unlike the listings, this request is guarded: an ordinary exception while sending,
        // parsing or filling the definition becomes an error result paired with None.
        HttpReply reply = send(self, call);
        if (!good(reply)) return pair(nb::none(), failure(self, reply, "Could not get kubernetes cluster metadata."));
        nb::object body = reply.json();
        nb::object definition = global("K8sClusterDefinition")();
        // Each field is set only if the reply has it; otherwise the value given by the
        // K8sClusterDefinition constructor stays.
        if (contains(body, "NAME")) definition.attr("name") = body["NAME"];
        if (contains(body, "REGION_NAME")) definition.attr("region_name") = body["REGION_NAME"];
        return pair(definition, success());
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        // Has to be created before the log call, since exc_info_handled takes no argument and
        // relies on an exception being marked as handled; it also stays alive while OPResult is
        // built.
        Handling handling(e);
        nb::object host_dns = self.attr("region").attr("k8s_config").attr("host_dns");
        Logger::of(self).error((Text() << "Could not load k8s details for " << host_dns).done(), exc_info_handled());
        nb::object result = global("OPResult")(
            "error"_a = true,
            "msg"_a = (Text() << "Could not load Norvane AI service information for " << host_dns).done(),
            "exc_info"_a = true, "exc_msg_in_details_only"_a = true);
        return pair(nb::none(), result);
    }
}

}  // namespace nvx::console_gateway
