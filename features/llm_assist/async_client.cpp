// OpenAIHelper's asynchronous client: chat_async and its two transports, on
// httpx's AsyncClient (imported at each call), one client per call.
#include "llm_assist.hpp"

namespace nvx::llm_assist {

namespace {

// httpx, not http_send: the request is awaited on the caller's event loop, and
// http_send blocks. No redirect is followed (see llm_assist.hpp): a redirect
// reply is no 200, so a refusal.
nb::object async_client(nb::handle timeout_sec) {
    return import_module("httpx").attr("AsyncClient")("timeout"_a = timeout_sec, "follow_redirects"_a = false);
}

bool succeeded(nb::handle response) { return equals(response.attr("status_code"), nb::int_(200)); }

}  // namespace

Coroutine chat_async(Call a) {
    ChatRequest request = build_chat_request(a.args());
    nb::handle timeout_sec = a[6];
    if (truthy(a[7])) co_return helper().attr("_chat_async_stream")(request.data, request.headers, timeout_sec);
    nb::object triple = co_await helper().attr("_chat_async_non_stream")(request.data, request.headers, timeout_sec);
    co_return triple;
}

Coroutine chat_async_non_stream(Call a) {
    AsyncWith client_context(async_client(a[2]));
    nb::object client = co_await client_context.enter();
    nb::object result = nb::none();
    std::exception_ptr failure;
    try {
        nb::object url = completion_url();
        nb::object response = co_await client.attr("post")(url, "json"_a = a[0], "headers"_a = a[1]);
        if (!succeeded(response)) refused_call(response);
        auto [text, total_tokens, response_id] =
            unpack<3>(helper().attr("_process_response")(response.attr("json")()));
        result = nb::make_tuple(text, total_tokens, response_id);
    } catch (...) {
        failure = std::current_exception();
    }
    AsyncWith::finish(co_await client_context.exit(failure), failure);
    co_return result;
}

AsyncGenerator chat_async_stream(Call a) {
    AsyncWith client_context(async_client(a[2]));
    nb::object client = co_await client_context.enter();
    std::exception_ptr failure;
    try {
        AsyncWith stream_context(client.attr("stream")("POST", completion_url(), "headers"_a = a[1], "json"_a = a[0]));
        nb::object response = co_await stream_context.enter();
        std::exception_ptr inner;
        try {
            if (!succeeded(response)) {
                co_await response.attr("aread")();
                refused_call(response);
            }
            AsyncFor lines(response.attr("aiter_lines")());
            while (nb::object raw = co_await lines.next()) {
                nb::object line;
                try {
                    if (!truthy(raw)) continue;
                    line = raw.attr("strip")();
                    if (nb::object piece = stream_piece(line)) co_yield piece;
                } catch (nb::python_error& e) {
                    rethrow_unless_ordinary(e);
                    log_line_failure(e, line);
                }
            }
        } catch (...) {
            inner = std::current_exception();
        }
        AsyncWith::finish(co_await stream_context.exit(inner), inner);
    } catch (...) {
        failure = std::current_exception();
    }
    AsyncWith::finish(co_await client_context.exit(failure), failure);
}

}  // namespace nvx::llm_assist
