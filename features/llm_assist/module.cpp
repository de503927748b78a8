// llm_assist: the chat-completion helper for users' code. The body imports
// what the methods use (json, the typing names of the annotations, pydantic's
// BaseModel, the logger factory), makes the three language-model records and
// then OpenAIHelper with its two class attributes and its seven static
// methods, in that order. requests and httpx are imported by the transport
// methods when they run, so the module and its records load without them.
//
// The records (NvxLangMessage, NvxLangRequest, NvxLangResponse) are class
// statements over BaseModel, their annotations texts that pydantic resolves in
// the module's namespace (each record's parent namespace is cleared, so a rebuild
// reads the module alone). OpenAIHelper's bodies read logger and
// OPENAI_GPT_COMPLETION_URL from the class at each use. llm_assist.hpp holds
// build_chat_request (headers, the in-place role mapping, the body), shared by
// chat and chat_async, and the one stream-line reader of both streams.
// The three transports are the package's HTTP exceptions to nvx::http_send, each
// with its reason at the call: sync_client.cpp calls requests.post itself (that
// exact call is what callers see), stream_client.cpp reads requests' reply line
// by line while it streams (stream=True), async_client.cpp awaits httpx on the
// caller's event loop (generator, coroutine and asynchronous-generator bodies).
// None follows a redirect; the requests transports write and read their JSON
// with nvx::json_dumps and json_loads, httpx with its own json= and .json().
#include "llm_assist.hpp"

namespace nvx::llm_assist {

namespace {

void define_helper(nb::module_& m) {
    ClassStatement c(m, "OpenAIHelper", {}, "Sends conversations to an OpenAI-compatible chat-completions service.");
    c.attr("logger", global("get_logger")(global("Log").attr("LLM_ASSIST")))
        .attr("OPENAI_GPT_COMPLETION_URL", nb::str("https://api.openai.com/v1/chat/completions"))
        .def("_process_response", "process_response"_def, Kind::static_method)
        .def("chat", Kind::static_method,
             "Send ``messages`` (dictionaries of \"role\" and \"content\") to ``model`` with ``api_key`` and\n"
             "``openai_org``.\n"
             "\n"
             "Returns (response text, total tokens, response id), or with ``stream`` a generator of the answer's\n"
             "text pieces (the request is sent when it is first iterated).")
        .def("_chat_non_stream", "chat_non_stream"_def, Kind::static_method)
        .def("_chat_stream", "chat_stream"_def, Kind::static_method)
        .def("chat_async", Kind::static_method,
             "The coroutine form of chat: awaiting it gives (response text, total tokens, response id), or with\n"
             "``stream`` an asynchronous generator of the answer's text pieces.")
        .def("_chat_async_non_stream", "chat_async_non_stream"_def, Kind::static_method)
        .def("_chat_async_stream", "chat_async_stream"_def, Kind::static_method);
    c.bind();
}

}  // namespace

}  // namespace nvx::llm_assist

NVX_MODULE_ONCE(llm_assist, m) {
    using namespace nvx::llm_assist;
    // As a Python module has them: the methods' names, and pydantic's reading
    // of the records' annotation texts, fall back to these.
    m.attr("__builtins__") = nanobind::borrow(PyEval_GetBuiltins());
    m.attr("json") = nvx::import_module("json");
    nvx::from_import(m, "typing", {"AsyncGenerator", "Union", "Generator"});
    nvx::from_import(m, "pydantic", {"BaseModel"});
    nvx::from_import(m, "norvanecore.log_hub", {"get_logger", "Log"});
    define_records(m);
    define_helper(m);
}
