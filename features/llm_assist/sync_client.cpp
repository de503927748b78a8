// OpenAIHelper's synchronous client and reply parser: chat, _chat_non_stream
// and _process_response, and the request both clients build.
#include "llm_assist.hpp"

namespace nvx::llm_assist {

namespace {

// container[key]
nb::object item(nb::handle container, const char* key) {
    return checked(PyObject_GetItem(container.ptr(), nb::str(key).ptr()));
}

// A message without a role, with an empty one or with "human" speaks as the
// user; every other role stays. The caller's dicts are changed in place.
void map_roles(nb::handle messages) {
    nb::str role("role"), user("user"), human("human");
    nb::object it = checked(PyObject_GetIter(messages.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        nb::object message = nb::steal(raw);
        check_signals();
        if (!contains(message, role) || !truthy(item(message, "role")) || equals(item(message, "role"), human)) {
            if (PyObject_SetItem(message.ptr(), role.ptr(), user.ptr()) < 0) throw nb::python_error();
        }
    }
    if (PyErr_Occurred()) throw nb::python_error();
}

}  // namespace

ChatRequest build_chat_request(nb::handle messages, nb::handle model, nb::handle api_key, nb::handle openai_org,
                               nb::handle max_tokens, nb::handle temperature, nb::handle stream) {
    ChatRequest r;
    r.headers["Content-Type"] = "application/json";
    r.headers["Authorization"] = (Text() << "Bearer " << api_key).done();
    r.headers["OpenAI-Organization"] = openai_org;
    map_roles(messages);
    r.data["model"] = model;
    r.data["messages"] = messages;
    r.data["max_tokens"] = max_tokens;
    r.data["temperature"] = temperature;
    r.data["stream"] = stream;
    return r;
}

NVX_DEF(process_response, reply_triple, (response_dict, "dict")) {
    nb::handle reply = response_dict;
    nb::object response_id = contains(reply, "id") ? nb::object(str(item(reply, "id"))) : nb::object(nb::str("?"));

    nb::object total_tokens;
    if (contains(reply, "usage") && contains(item(reply, "usage"), "total_tokens")) {
        total_tokens = checked(PyNumber_Long(item(item(reply, "usage"), "total_tokens").ptr()));
    } else {
        Logger::of(helper()).error("Could not locate total tokens in open ai gpt response");
        total_tokens = nb::int_(1234);
    }

    nb::object response_text;
    bool found = contains(reply, "choices") && nb::len(item(reply, "choices")) > 0;
    if (found) {
        // choices[0], as indexing reads it (a mapping answers for its key 0 too).
        nb::object first = checked(PyObject_GetItem(item(reply, "choices").ptr(), nb::int_(0).ptr()));
        found = contains(first, "message") && contains(item(first, "message"), "content");
        if (found) response_text = item(item(first, "message"), "content");
    }
    if (!found) {
        response_text = nb::str("Could not locate content in GPT response. Please try again later");
        Logger::of(helper()).error(response_text);
    }
    return nb::make_tuple(response_text, total_tokens, response_id);
}

NVX_DEF(chat, "Union[tuple[str, int, str], Generator[str, None, None]]", (messages, "list[dict[str, str]]"),
        (model, "str"), (api_key, "str"), (openai_org, "str"), (max_tokens, "int", 1000), (temperature, "float", 0.5),
        (timeout_sec, "int", 60), (stream, "bool", false)) {
    ChatRequest r = build_chat_request(messages, model, api_key, openai_org, max_tokens, temperature, stream);
    const char* transport = truthy(stream) ? "_chat_stream" : "_chat_non_stream";
    return helper().attr(transport)(r.data, r.headers, timeout_sec);
}

NVX_DEF(chat_non_stream, reply_triple, (data, "dict"), (headers, "dict"), (timeout_sec, "int")) {
    // requests.post itself, not http_send: this exact call is what callers see (the URL by
    // position, json.dumps's text as data, the caller's time-out as it is, no redirect).
    nb::object requests = import_module("requests");
    nb::object reply = requests.attr("post")(completion_url(), "data"_a = text(json_dumps(data)), "headers"_a = headers,
                                             "timeout"_a = timeout_sec, "allow_redirects"_a = false);
    if (!answered(reply)) refused_call(reply);
    nb::object decoded = json_loads(reply.attr("text"));
    auto [response_text, total_tokens, response_id] = unpack<3>(helper().attr("_process_response")(decoded));
    return nb::make_tuple(response_text, total_tokens, response_id);
}

}  // namespace nvx::llm_assist
