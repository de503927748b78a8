// llm_assist: the chat-completion helper for users' code. The body imports
// what the methods use (json, the typing names of the annotations, pydantic's
// BaseModel, the logger factory), makes the three language-model records and
// then OpenAIHelper with its two class attributes and its seven static
// methods, in that order. requests and httpx are imported by the transport
// methods when they run, so the module and its records load without them.
#include "llm_assist.hpp"

namespace nvx::llm_assist {

nb::handle Module;

namespace {

// Annotation texts, as the methods declare them.
constexpr const char* triple = "tuple[str, int, str]";

// `chat` and `chat_async` take the same eight parameters, the same annotations
// and the same defaults.
#define NVX_CHAT_PARAMS                                                                                   \
    {req("messages"), req("model"), req("api_key"), req("openai_org"), opt("max_tokens", 1000),          \
     opt("temperature", nb::float_(0.5)), opt("timeout_sec", 60), opt("stream", nb::bool_(false))}
#define NVX_CHAT_ANNOTATIONS(returns)                                                                     \
    {{"messages", "list[dict[str, str]]"}, {"model", "str"}, {"api_key", "str"}, {"openai_org", "str"},   \
     {"max_tokens", "int"}, {"temperature", "float"}, {"timeout_sec", "int"}, {"stream", "bool"},        \
     {"return", returns}}
#define NVX_TRANSPORT_PARAMS {req("data"), req("headers"), req("timeout_sec")}
#define NVX_TRANSPORT_ANNOTATIONS(returns) {{"data", "dict"}, {"headers", "dict"}, {"timeout_sec", "int"}, {"return", returns}}

void define_helper(nb::module_& m) {
    ClassStatement c(m, "OpenAIHelper");
    c.attr("logger", global("get_logger")(global("Log").attr("LLM_ASSIST")))
        .attr("OPENAI_GPT_COMPLETION_URL", nb::str("https://api.openai.com/v1/chat/completions"))
        .def("_process_response", {req("response_dict")}, {{"response_dict", "dict"}, {"return", triple}},
             &process_response, Kind::static_method)
        .def("chat", NVX_CHAT_PARAMS,
             NVX_CHAT_ANNOTATIONS("Union[tuple[str, int, str], Generator[str, None, None]]"), &chat,
             Kind::static_method)
        .def("_chat_non_stream", NVX_TRANSPORT_PARAMS, NVX_TRANSPORT_ANNOTATIONS(triple), &chat_non_stream,
             Kind::static_method)
        .def("_chat_stream", NVX_TRANSPORT_PARAMS, NVX_TRANSPORT_ANNOTATIONS("Generator[str, None, None]"),
             &chat_stream, Kind::static_method)
        .def("chat_async", NVX_CHAT_PARAMS,
             NVX_CHAT_ANNOTATIONS("Union[tuple[str, int, str], AsyncGenerator[str, None]]"), &chat_async,
             Kind::static_method)
        .def("_chat_async_non_stream", NVX_TRANSPORT_PARAMS, NVX_TRANSPORT_ANNOTATIONS(triple),
             &chat_async_non_stream, Kind::static_method)
        .def("_chat_async_stream", NVX_TRANSPORT_PARAMS, NVX_TRANSPORT_ANNOTATIONS("AsyncGenerator[str, None]"),
             &chat_async_stream, Kind::static_method);
    c.bind();
}

#undef NVX_CHAT_PARAMS
#undef NVX_CHAT_ANNOTATIONS
#undef NVX_TRANSPORT_PARAMS
#undef NVX_TRANSPORT_ANNOTATIONS

}  // namespace

}  // namespace nvx::llm_assist

NVX_MODULE_ONCE(llm_assist, m) {
    using namespace nvx::llm_assist;
    Module = m;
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
