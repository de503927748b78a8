// The metadata reads of ModelHostGateway: a model host's answer headers as a
// ModelAPIHeaderMeta, and the configuration read from a model's metadata URL.
#include "model_hosting.hpp"
#include "regions/hosting_common/hosting.hpp"

namespace nvx::model_hosting {

namespace {

// Used for the connection and again for each wait for data, so a slow answer can take longer than
// this in total.
constexpr double meta_timeout_sec = 5.0;

// One row of the table that get_model_api_header_meta walks: the header to look for, the attribute
// it fills, and whether its text must pass whole_decimal first.
struct HeaderField {
    const char* header;
    const char* field;
    bool integer;
};

// In the order the fields are set: a failure leaves the later ones unset.
constexpr HeaderField header_fields[] = {
    {"x-nvx-model-id", "model_id", true},
    {"x-nvx-model-version", "model_version", false},
    {"x-nvx-deployment-key", "model_deployment_key", false},
    {"x-nvx-pod-name", "pod_name", false},
    {"x-nvx-model-prefix", "model_prefix", false},
    {"x-nvx-model-name", "model_name", false},
    {"x-nvx-model-weight", "traffic_weight", true},
    {"x-nvx-auth-detail", "auth_detail", false},
    {"x-nvx-extra-config", "extra_config", false},
};

// A whole decimal integer: an optional sign and surrounding white space, ASCII
// digits only (int() alone would also take "1_000" and other scripts' digits).
nb::object whole_decimal(nb::handle value) {
    // Values that are not text skip the digit check and go to int() as they are.
    if (PyUnicode_Check(value.ptr())) {
        nb::object text = value.attr("strip")();
        nb::object digits = text;
        // The emptiness test comes first because text[0] would fail on "". One sign at most is cut
        // off: " -12 " becomes "-12" and then "12", while "+-5" leaves "-5", which the next test
        // refuses.
        if (truthy(text) && contains(nb::str("+-"), text[0]))
            digits = checked(PyUnicode_Substring(text.ptr(), 1, PY_SSIZE_T_MAX));
        // isascii() is true for an empty string, so it is isdigit() that refuses "" and a lone
        // "+".
        if (!(truthy(digits.attr("isascii")()) && truthy(digits.attr("isdigit")())))
            raise_text(PyExc_ValueError,
                       (Text() << "invalid literal for int() with base 10: " << nb::repr(value)).done());
    }
    // int() gets the original value, not the digits, so the sign counts and " -12 " gives -12.
    return global("int")(value);
}

}  // namespace

// An ordinary failure while reading the headers is logged, not raised, so callers still get a meta
// object, possibly part filled.
NVX_DEF(get_model_api_header_meta, "ModelAPIHeaderMeta", (self), (response_headers, "Optional[Mapping[str, str]]")) {
    nb::handle headers = response_headers;
    nb::object meta = global("ModelAPIHeaderMeta")();
    if (headers.is_none()) return meta;
    try {
        for (const HeaderField& row : header_fields) {
            // An absent header leaves its field as ModelAPIHeaderMeta() made it.
            if (!contains(headers, row.header)) continue;
            nb::object value = headers[row.header];
            // A failure here ends the loop. A weight of "abc" keeps the six fields before it and
            // leaves traffic_weight, auth_detail and extra_config unset, while a bad model id
            // leaves all nine unset.
            if (row.integer) value = whole_decimal(value);
            meta.attr(row.field) = value;
        }
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        Logger::of(self).error("Could not parse model api headers", exc_info(e));
    }
    return meta;
}

// There is no handler around the argument checks, the address and the request, so their errors
// reach the caller. A refused answer or an unusable body comes back as an OPResult instead.
NVX_DEF(get_model_config, "Tuple[ModelAPIHeaderMeta, Optional[ModelConfig], OPResult]", (self), (host_url, "str"),
        (token, "str"), (model_api_url, "Optional[str]", nvx::none_value), (prefix, "Optional[str]", nvx::none_value),
        (model_name, "Optional[str]", nvx::none_value), (version_info, "Optional[ModelVersionInfo]", nvx::none_value)) {
    // A given model_api_url is used as it is. The prefix is then not needed, and model_name and
    // version_info serve just for the refusal message.
    if (!truthy(model_api_url)) {
        check_that([&] { return truthy(prefix); }, "no model prefix provided");
        check_that([&] { return truthy(model_name); }, "no model_name provided");
        model_api_url = self.attr("model_host_url_resolver")
                            .attr("resolve_model_url")("original_host_url"_a = host_url, "prefix"_a = prefix,
                                                       "model_name"_a = model_name, "version_info"_a = version_info,
                                                       "get_meta"_a = true);
    }
    nb::object header_dict = self.attr("_get_header_dict")(token);
    RequestsProxies settings = proxy_settings();
    HttpReply reply = hosting::send("GET", model_api_url, settings, meta_timeout_sec, header_dict);

    // Read before the status is looked at, so that a refused answer also returns its header
    // metadata.
    nb::object meta = self.attr("get_model_api_header_meta")(reply.response().attr("headers"));
    if (!reply.refused()) {
        // reply.json() is inside the try as well, so a body that is not JSON is reported like one
        // that ModelConfig rejects.
        try {
            nb::object conf = global("ModelConfig").attr("model_validate")(reply.json());
            return nb::make_tuple(meta, conf, nvx::success());
        } catch (nb::python_error& e) {
            rethrow_unless_ordinary(e);
            // Stays in scope over the OPResult call, whose exc_info=True asks for the exception
            // being handled.
            Handling handling(e);
            nb::object result = global("OPResult")(
                "error"_a = true, "msg"_a = "Couldn't convert model_conf data from json.", "exc_info"_a = true);
            return nb::make_tuple(meta, nb::none(), result);
        }
    }
    // A missing version_info and an empty version both leave the " v" part out. Model "m" with
    // version "3" ends the message in "m v3".
    nb::object version = nb::none();
    if (!version_info.is_none()) version = version_info.attr("version");
    nb::object msg = nb::str("Could not read model metadata for ") + str(model_name);
    // Python's own + : a version that is not text fails as it would there.
    if (truthy(version)) msg = msg + (nb::str(" v") + version);
    nb::object result = self.attr("error_converter").attr("get_exception_op_result")(reply.response(), "msg"_a = msg);
    return nb::make_tuple(meta, nb::none(), result);
}

}  // namespace nvx::model_hosting
