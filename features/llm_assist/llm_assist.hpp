// llm_assist's internal header: the request both chat
// clients build, and what the clients and the records share.
#pragma once

#include "nvx/nvx.hpp"
#include "nvx/coroutines.hpp"

namespace nvx::llm_assist {

// The class, read through the module at call time: its `logger` and
// `OPENAI_GPT_COMPLETION_URL` are read from it on every use, so a caller's
// assignment to either redirects later calls.
inline nb::object helper() { return global("OpenAIHelper"); }
inline nb::object completion_url() { return helper().attr("OPENAI_GPT_COMPLETION_URL"); }

// The request of a chat call, as both `chat` and `chat_async` build it from
// their arguments: the headers, then
// the role mapping on the caller's own message dicts, then the body. A
// message that is not a dict fails here, before anything is sent.
struct ChatRequest {
    nb::dict headers;
    nb::dict data;
};
ChatRequest build_chat_request(nb::handle messages, nb::handle model, nb::handle api_key, nb::handle openai_org,
                               nb::handle max_tokens, nb::handle temperature, nb::handle stream);

// The return annotation of the two non-streaming transports.
inline constexpr const char* reply_triple = "tuple[str, int, str]";

// One stripped line of a streamed reply, as both streams read it: the piece it
// carries (the first choice's delta content, when truthy), or a null object for
// a line that carries none. The JSON decoder's error and any other failure
// leave as Python errors for the stream's line guard (stream_client.cpp).
nb::object stream_piece(nb::handle line);
// The line guard's report of an ordinary failure on `line` (null: not yet decoded).
void log_line_failure(nb::python_error& e, nb::handle line);

// The completion service is one fixed endpoint and a stream is one response,
// so no client follows a redirect (the body and the key would go where it
// points): requests with allow_redirects=False, httpx with follow_redirects=False.
// A requests reply counts as answered when `ok` and no redirect.
inline bool answered(nb::handle response) {
    return truthy(response.attr("ok")) && !truthy(response.attr("is_redirect"));
}
// ConnectionError "Could not call OpenAI API (<status>)\n<body>", the body with
// the request's key (and any other secret it carried) shown as "***".
[[noreturn]] inline void refused_call(nb::handle response) {
    raise_text(PyExc_ConnectionError, (Text() << "Could not call OpenAI API (" << response.attr("status_code") << ")\n"
                                              << shown_reply_text(response))
                                          .done());
}

// The three records (records.cpp), made in the module body in their order.
void define_records(nb::module_& m);

}  // namespace nvx::llm_assist
