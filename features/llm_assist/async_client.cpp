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

// Narrower than answered() of the requests client: a 201 or 204 is refused here, where `ok` lets
// it through.
bool succeeded(nb::handle response) { return equals(response.attr("status_code"), nb::int_(200)); }

}  // namespace

NVX_COROUTINE(chat_async, "Union[tuple[str, int, str], AsyncGenerator[str, None]]", (messages, "list[dict[str, str]]"),
              (model, "str"), (api_key, "str"), (openai_org, "str"), (max_tokens, "int", 1000),
              (temperature, "float", 0.5), (timeout_sec, "int", 60), (stream, "bool", false)) {
    // Runs before the transport is chosen, so a message that is not a dict fails at the await of
    // chat_async with or without `stream`.
    ChatRequest request = build_chat_request(messages, model, api_key, openai_org, max_tokens, temperature, stream);
    // Returned without being awaited: the call only makes the generator, and the client is opened
    // and the request sent when the caller first iterates it.
    if (truthy(stream)) co_return helper().attr("_chat_async_stream")(request.data, request.headers, timeout_sec);
    nb::object triple = co_await helper().attr("_chat_async_non_stream")(request.data, request.headers, timeout_sec);
    co_return triple;
}

NVX_COROUTINE(chat_async_non_stream, reply_triple, (data, "dict"), (headers, "dict"), (timeout_sec, "int")) {
    AsyncWith client_context(async_client(timeout_sec));
    nb::object client = co_await client_context.enter();
    nb::object result = nb::none();
    // C++ allows no co_await inside a catch handler, so the exception is kept here and the
    // client's exit is awaited after the try block. Null means the body succeeded.
    std::exception_ptr failure;
    try {
        nb::object url = completion_url();
        nb::object response = co_await client.attr("post")(url, "json"_a = data, "headers"_a = headers);
        // refused_call never returns, so _process_response sees the body of a 200 reply only.
        if (!succeeded(response)) refused_call(response);
        auto [text, total_tokens, response_id] = unpack<3>(helper().attr("_process_response")(response.attr("json")()));
        result = nb::make_tuple(text, total_tokens, response_id);
    } catch (...) {
        failure = std::current_exception();
    }
    AsyncWith::finish(co_await client_context.exit(failure), failure);
    co_return result;
}

NVX_ASYNC_GENERATOR(chat_async_stream, "AsyncGenerator[str, None]", (data, "dict"), (headers, "dict"),
                    (timeout_sec, "int")) {
    AsyncWith client_context(async_client(timeout_sec));
    nb::object client = co_await client_context.enter();
    std::exception_ptr failure;
    try {
        // The stream's context lies within the client's and must be left first, hence the two
        // failure variables, one for each level.
        AsyncWith stream_context(
            client.attr("stream")("POST", completion_url(), "headers"_a = headers, "json"_a = data));
        nb::object response = co_await stream_context.enter();
        std::exception_ptr inner;
        try {
            if (!succeeded(response)) {
                // A streamed httpx response has no body until it is read, and asking for its text
                // before that raises. refused_call quotes the body, so it is loaded first.
                co_await response.attr("aread")();
                refused_call(response);
            }
            AsyncFor lines(response.attr("aiter_lines")());
            // A null object ends the loop. An empty line is still an object, so it gets past this
            // test and is skipped below.
            while (nb::object raw = co_await lines.next()) {
                // Declared outside the inner try so that the handler can report it; it is still
                // null there when strip() itself failed.
                nb::object line;
                try {
                    if (!truthy(raw)) continue;
                    line = raw.attr("strip")();
                    if (nb::object piece = stream_piece(line)) co_yield piece;
                } catch (nb::python_error& e) {
                    // An ordinary failure costs one line: it is logged and the loop reads on.
                    // Failures of lines.next() arise outside this try and end the stream.
                    rethrow_unless_ordinary(e);
                    log_line_failure(e, line);
                }
            }
        } catch (...) {
            inner = std::current_exception();
        }
        // Stands inside the outer try, so a failure leaving the stream is caught again below and
        // handed to the client's exit as well.
        AsyncWith::finish(co_await stream_context.exit(inner), inner);
    } catch (...) {
        failure = std::current_exception();
    }
    AsyncWith::finish(co_await client_context.exit(failure), failure);
}

}  // namespace nvx::llm_assist
