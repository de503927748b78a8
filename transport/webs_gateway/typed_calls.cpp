// The typed request calls: one exchange each, the reply in the form the
// caller needs, and every failure of the exchange returned as an error result.
#include "webs_gateway.hpp"

namespace nvx::webs_gateway {

namespace {

// The error result of a failed typed call; the handled exception gives the details.
nb::object error_result(nb::python_error& e, nb::handle message) {
    return global("OPResult")("error"_a = true, "msg"_a = message,
                              "details"_a = global("Err").attr("get_ex_details")(e.value()));
}

// Looks `_api_primitive` up on the Python object, so an override in a subclass is the one that
// runs. Callers unpack the reply as exactly three items: body, custom footer values and operation
// result.
nb::object exchange(nb::handle self, nb::handle request, nb::handle reconnect, nb::handle compress) {
    return self.attr("_api_primitive")(request, "reconnect"_a = reconnect, "compress"_a = compress);
}

// None and "" count as empty. An empty bytes object does not, so in typed_response it goes on to
// fail the string check.
bool is_empty_body(nb::handle body) {
    return body.is_none() || (PyUnicode_Check(body.ptr()) && PyUnicode_GET_LENGTH(body.ptr()) == 0);
}

// Turns a reply body into a response record: an empty body gives EmptyResponse, and other text is
// parsed as JSON and its meta block names the record to build. Failures are raised, not returned;
// api_get_response converts them.
nb::object typed_response(nb::handle self, nb::handle request, nb::handle body, nb::handle op_result) {
    if (is_empty_body(body)) return global("EmptyResponse")("op_result"_a = op_result);
    check(PyUnicode_Check(body.ptr()), "Expecting none or a string response object");
    nb::object response_dict = json_loads(body);
    nb::object meta = response_dict["meta"];
    check_that([&] { return meta["meta_type"].equal(nb::str("Response")); }, "Did not receive an NVX response json");
    nb::str resp_name = str(meta["meta_name"]);
    check_that([&] { return nb::len(resp_name) != 0; }, "Could not locate Response name");
    nb::object response = self.attr("_create_response_obj")(resp_name, response_dict);
    if (!skips_logging(request)) Logger::of(self).debug((Text() << "Returning " << class_name(response)).done());
    // Attached after construction because the operation result arrives beside the body, not inside
    // the JSON the record is built from.
    response.attr("op_result") = op_result;
    return response;
}

// The date columns as the metadata declares them: pandas 3 parses dates at its own default
// unit (microseconds), the worker declared the unit it holds ("datetime64[ns]"). One astype
// of the frame: a column assigned from here would look like chained assignment to pandas.
nb::object cast_to_declared_dates(nb::object df, nb::handle declared) {
    // Both are read once, before any cast; the loop only collects casts, so the frame stays
    // unchanged while it is examined.
    nb::object columns = df.attr("columns"), dtypes = df.attr("dtypes");
    nb::dict casts;
    for (nb::handle item : declared.attr("items")()) {
        auto [column, type_name] = unpack<2>(item);
        // A declared column may be absent from the frame, and looking up its dtype would then
        // raise KeyError. For a column that is present, declared "datetime64[ns]" and read as
        // datetime64[us], a cast is recorded; one already read as datetime64[ns] needs none.
        if (!truthy(type_name.attr("startswith")("datetime")) || !contains(columns, column)) continue;
        nb::object dtype = dtypes[column];
        // Only a column read as dates; one left as text stays as read_csv gave it.
        if (dtype.attr("kind").equal(nb::str("M")) && !str(dtype).equal(type_name)) casts[column] = type_name;
    }
    return nb::len(casts) == 0 ? df : df.attr("astype")(casts);
}

// Callers run this after their try block, so it also follows a failed exchange, but an exception
// from disconnect itself reaches the caller instead of becoming an error result.
void finish(nb::handle self, nb::handle auto_shutdown) {
    if (truthy(auto_shutdown)) self.attr("disconnect")();
}

}  // namespace

NVX_DEF(create_response_obj, "NVXResponse", (nvx_response_name, "str"), (nvx_response_dict, "dict")) {
    nb::object api_def = import_module("norvanecore.api_def");
    // A reply named "Foo" selects the class FooResponse.
    nb::str class_name_text = (Text() << nvx_response_name << "Response").done();
    // Only response records count: any other attribute of that name is no such response. The name
    // stays a Python text: a worker's reply may name a lone surrogate, which has no C text.
    nb::object cls = getattr_or(api_def, class_name_text, nb::none());
    // The type test comes first because PyObject_IsSubclass raises TypeError for a non-class. It
    // also rejects the None used for an absent name, so absent and unsuitable names end in the
    // same AttributeError.
    bool is_record = PyType_Check(cls.ptr());
    if (is_record) {
        int r = PyObject_IsSubclass(cls.ptr(), global("NVXResponse").ptr());
        // A negative result means the subclass test itself raised; that Python exception is passed
        // on rather than read as "no".
        if (r < 0) throw nb::python_error();
        is_record = r == 1;
    }
    if (!is_record)
        raise_text(
            PyExc_AttributeError,
            (Text() << "module 'norvanecore.api_def' has no response record '" << class_name_text << "'").done());
    return cls.attr("model_validate")(nvx_response_dict);
}

// Returns a response record even on an ordinary failure: the caller then gets EmptyResponse and
// must look at its op_result to tell an error from a reply without a body.
NVX_DEF(api_get_response, "NVXResponse", (self), (request, "NVXRequest"), (reconnect, "", true),
        (auto_shutdown, "", true), (compress, "", nvx::none_value)) {
    ExchangeScope marked(self);  // the disconnect of auto_shutdown included
    nb::object response;
    try {
        auto [body, custom, op_result] = unpack<3>(exchange(self, request, reconnect, compress));
        (void)custom;
        // Kept inside the try so that malformed JSON, an unknown response name or a failed
        // validation is reported the same way as a failed exchange.
        response = typed_response(self, request, body, op_result);
    } catch (nb::python_error& e) {
        // An exception rethrown here skips finish, so auto_shutdown does not disconnect in that
        // case.
        rethrow_unless_ordinary(e);
        Handling handling(e);
        nb::str msg =
            (Text() << "Could not run " << request.attr("name") << " API to get response. Error: " << e.value()).done();
        response = global("EmptyResponse")("op_result"_a = error_result(e, msg));
    }
    finish(self, auto_shutdown);
    if (!skips_logging(request)) self.attr("_verbose_log_op_result")(response.attr("op_result"));
    return response;
}

// Drops the body without checking it, so unexpected content there cannot turn a completed exchange
// into an error.
NVX_DEF(api_get_op_result, "OPResult", (self), (request, "NVXRequest"), (reconnect, "", true),
        (auto_shutdown, "", true), (compress, "", nvx::none_value)) {
    ExchangeScope marked(self);  // the disconnect of auto_shutdown included
    nb::object op_result;
    try {
        auto [body, custom, result] = unpack<3>(exchange(self, request, reconnect, compress));
        (void)body;
        (void)custom;
        op_result = result;
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        Handling handling(e);
        nb::str msg =
            (Text() << "Could not run " << request.attr("name") << " API (" << class_name(e.value()) << ")").done();
        op_result = error_result(e, msg);
    }
    finish(self, auto_shutdown);
    self.attr("_verbose_log_op_result")(op_result);
    return op_result;
}

// Hands the body back as received, with no type check or parsing; an empty string stays distinct
// from None.
NVX_DEF(api_get_str, "Tuple[Optional[str], OPResult]", (self), (request, "NVXRequest"), (reconnect, "", true),
        (auto_shutdown, "", true), (compress, "", nvx::none_value)) {
    ExchangeScope marked(self);  // the disconnect of auto_shutdown included
    nb::object response = nb::none(), op_result;
    try {
        auto [body, custom, result] = unpack<3>(exchange(self, request, reconnect, compress));
        (void)custom;
        response = body;
        op_result = result;
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        Handling handling(e);
        response = nb::none();
        nb::str msg =
            (Text() << "Could not run " << request.attr("name") << " API to receive string. Error: " << e.value())
                .done();
        op_result = error_result(e, msg);
    }
    finish(self, auto_shutdown);
    self.attr("_verbose_log_op_result")(op_result);
    return nb::make_tuple(response, op_result);
}

// Parses the body as CSV, guided by the column types in the DF_META footer. Without declared types
// pandas infers them.
NVX_DEF(api_get_df, "Tuple[Optional[pd.DataFrame], Optional[dict], OPResult]", (self), (request, "NVXRequest"),
        (reconnect, "", true), (auto_shutdown, "", true), (compress, "", nvx::none_value)) {
    ExchangeScope marked(self);  // the disconnect of auto_shutdown included
    nb::object df = nb::none(), df_meta = nb::none(), op_result;
    try {
        auto [body, custom, result] = unpack<3>(exchange(self, request, reconnect, compress));
        op_result = result;
        nb::object dtype = nb::none(), dates = nb::none();
        if (!custom.is_none() && contains(custom, "DF_META")) {
            df_meta = custom["DF_META"];
            // A DF_META key that is present but None is treated as a failure, unlike an absent
            // key, which just means no metadata.
            check(!df_meta.is_none());
        }
        if (!df_meta.is_none() && contains(df_meta, "DF_DTYPE") && !df_meta["DF_DTYPE"].is_none()) {
            // read_csv refuses datetime types in its dtype argument, so date columns are split off
            // and passed through parse_dates instead.
            auto [types, date_columns] = unpack<2>(global("DataFrameUtil").attr("split_dates")(df_meta["DF_DTYPE"]));
            dtype = types;
            dates = date_columns;
        }
        // With an empty body the frame stays None, while the metadata and the operation result are
        // still returned.
        if (truthy(body)) {
            check(PyUnicode_Check(body.ptr()), "Expecting none, or a csv string response object");
            df =
                global("pd").attr("read_csv")(global("io").attr("StringIO")(body), "dtype"_a = dtype,
                                              "parse_dates"_a = dates.is_none() ? nb::object(nb::bool_(false)) : dates);
            if (!dates.is_none()) df = cast_to_declared_dates(df, df_meta["DF_DTYPE"]);
        }
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        Handling handling(e);
        // The cast can fail after read_csv has already filled df, so it is cleared to keep a
        // half-prepared frame from accompanying an error. df_meta is kept if it was already read.
        df = nb::none();
        nb::str msg =
            (Text() << "Could not run " << request.attr("name") << " API to receive df. Error: " << e.value()).done();
        op_result = error_result(e, msg);
    }
    finish(self, auto_shutdown);
    self.attr("_verbose_log_op_result")(op_result);
    return nb::make_tuple(df, df_meta, op_result);
}

// Warning is tested first, so a result with both flags set is logged only as a warning; with
// neither set, nothing is logged.
NVX_DEF(verbose_log_op_result, "", (self), (op_result, "OPResult")) {
    if (truthy(op_result.attr("warning")))
        Logger::of(self).debug((Text() << "Connection warning: " << op_result.attr("msgs")).done());
    else if (truthy(op_result.attr("error")))
        Logger::of(self).debug((Text() << "Connection error: " << op_result.attr("msgs")).done());
    return nb::none();
}

}  // namespace nvx::webs_gateway
