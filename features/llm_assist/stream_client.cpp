// OpenAIHelper._chat_stream: the streamed reply of the synchronous client, and
// the reading of one streamed line that both streams share.
#include "llm_assist.hpp"

namespace nvx::llm_assist {

nb::object stream_piece(nb::handle line) {
    // Other lines of the event stream, such as blank ones or comments, carry no piece.
    if (!truthy(line.attr("startswith")("data: "))) return nb::object();
    // The prefix is six characters long, so the payload starts at index 6: `data:
    // {"choices":[{"delta":{"content":"Hi"}}]}` gives "Hi".
    nb::object payload = checked(PyObject_GetItem(line.ptr(), nb::slice(nb::int_(6), nb::none(), nb::none()).ptr()));
    nb::object chunk = json_loads(payload);
    if (!contains(chunk, "choices")) return nb::object();
    // An empty `choices` list raises IndexError here, which the caller's line guard logs.
    nb::object first = checked(PyObject_GetItem(nb::object(chunk["choices"]).ptr(), nb::int_(0).ptr()));
    // A missing delta reads as an empty dict and so gives None. A delta with only a role, or with
    // empty content, likewise yields no piece.
    nb::object content = first.attr("get")("delta", nb::dict()).attr("get")("content");
    return truthy(content) ? content : nb::object();
}

void log_line_failure(nb::python_error& e, nb::handle line) {
    // `line` is null when decoding the bytes or stripping failed; the report then goes out without
    // the line's content.
    if (line && e.matches(global("json").attr("JSONDecodeError")))
        Logger::of(helper()).error(
            (Text() << "Failed to decode JSON: " << e.value() << ". Line content: " << line).done());
    else Logger::of(helper()).error((Text() << "Unexpected error: " << e.value()).done());
}

// requests itself, not http_send: the reply is read line by line while it
// streams (stream=True, inside `with`), and http_send reads the whole body.
NVX_GENERATOR(chat_stream, "Generator[str, None, None]", (data, "dict"), (headers, "dict"), (timeout_sec, "int")) {
    // A generator's body starts at the first iteration, so the import and the request happen then,
    // not at the call of chat_stream.
    nb::object requests = import_module("requests");
    nb::object url = completion_url();
    // Given text through `data`, requests sets no JSON content type of its own; it has to come
    // with `headers`.
    nb::object body = text(json_dumps(data));
    nb::object response = requests.attr("post")(url, "data"_a = body, "headers"_a = headers, "stream"_a = true,
                                                "timeout"_a = timeout_sec, "allow_redirects"_a = false);
    With context(response);
    nb::object managed = context.enter();
    std::exception_ptr failure;
    try {
        if (!answered(managed)) refused_call(managed);
        nb::object lines = checked(PyObject_GetIter(managed.attr("iter_lines")().ptr()));
        for (;;) {
            nb::object raw = nb::steal(PyIter_Next(lines.ptr()));
            if (!raw) {
                // PyIter_Next returns null both at the end and on an error; only the pending
                // exception tells a broken connection from a finished reply.
                if (PyErr_Occurred()) throw nb::python_error();
                break;
            }
            // Outside the inner try, so an exception raised by a signal ends the stream instead of
            // being logged as a bad line.
            check_signals();
            if (!truthy(raw)) continue;
            nb::object line;
            try {
                // iter_lines() gives bytes here, while httpx's aiter_lines() gives text, so only
                // this stream decodes.
                line = raw.attr("decode")("utf-8").attr("strip")();
                if (nb::object piece = stream_piece(line)) co_yield piece;
            } catch (nb::python_error& e) {
                rethrow_unless_ordinary(e);
                log_line_failure(e, line);
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    context.finish(context.exit(failure), failure);
}

}  // namespace nvx::llm_assist
