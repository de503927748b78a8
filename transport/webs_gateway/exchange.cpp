// One message as one frame (body, footer, LZ4 above the threshold), and one
// request exchange: connect with bounded retries, send, read reply frames.
#include "webs_gateway.hpp"
#include "foundation/webs_format/framing.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

namespace nvx::webs_gateway {

namespace {

constexpr int opcode_text = 1;    // RFC 6455 text frame
constexpr int opcode_binary = 2;  // RFC 6455 binary frame

// A read-only view of memory the caller keeps alive; it has no owner, so the
// caller releases it once the call that reads it returns.
nb::object view_of(const char* data, Py_ssize_t n) {
    return checked(PyMemoryView_FromMemory(const_cast<char*>(data), n, PyBUF_READ));
}

// The length callers mean: characters of a text, bytes of anything else.
Py_ssize_t message_length(nb::handle message) {
    if (PyUnicode_Check(message.ptr())) return PyUnicode_GET_LENGTH(message.ptr());
    Py_ssize_t n = PyObject_Length(message.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

// A new bytearray of `head` followed by the footer text; the large copy runs without the GIL.
nb::object joined_bytearray(const char* head, Py_ssize_t n, const std::string& tail) {
    nb::object out = checked(PyByteArray_FromStringAndSize(nullptr, n + Py_ssize_t(tail.size())));
    char* dst = PyByteArray_AS_STRING(out.ptr());
    {
        nb::gil_scoped_release unlocked;
        std::memcpy(dst, head, size_t(n));
    }
    std::memcpy(dst + n, tail.data(), tail.size());
    return out;
}

struct Buffer {
    Py_buffer view{};
    explicit Buffer(nb::handle o) {
        if (PyObject_GetBuffer(o.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    }
    ~Buffer() { PyBuffer_Release(&view); }
    const char* data() const { return static_cast<const char*>(view.buf); }
    Py_ssize_t size() const { return view.len; }
};

// The LZ4 frame of the body, written by the compressor into a bytearray, with
// the footer appended to that buffer in place: no second copy of the body.
nb::object compressed_frame(nb::handle message, nb::handle footer) {
    nb::object source = nb::borrow(message);
    if (PyUnicode_Check(message.ptr())) {
        footer["IS_STR_BEFORE_COMPRESSION"] = true;
        Py_ssize_t n = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(message.ptr(), &n);  // kept by the text itself
        if (!utf8) throw nb::python_error();
        source = view_of(utf8, n);
    }
    nb::object packed = global("lz4_frame").attr("compress")(source, "return_bytearray"_a = true);
    // A view kept past this call would outlive the text's buffer: released, it can no longer be read.
    if (!source.is(message)) source.attr("release")();
    footer["COMPRESSION"] = "lz4";
    std::string tail;
    framing::append_footer(tail, footer);
    if (!PyByteArray_Check(packed.ptr())) packed = checked(PyByteArray_FromObject(packed.ptr()));
    Py_ssize_t n = PyByteArray_GET_SIZE(packed.ptr());
    if (PyByteArray_Resize(packed.ptr(), n + Py_ssize_t(tail.size())) != 0) throw nb::python_error();
    std::memcpy(PyByteArray_AS_STRING(packed.ptr()) + n, tail.data(), tail.size());
    return packed;
}

Py_ssize_t footer_window() {
    nb::object limit = core_spec("API_MAX_MESSAGE_FOOTER_LEN");
    Py_ssize_t n = PyNumber_AsSsize_t(limit.ptr(), nullptr);
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    return n;
}

// frame[:end], in place for bytes (LZ4 reads the view, which keeps the frame alive).
nb::object head_view(nb::handle frame, Py_ssize_t end) {
    if (PyBytes_CheckExact(frame.ptr())) {
        nb::object whole = checked(PyMemoryView_FromObject(frame.ptr()));
        return checked(PySequence_GetSlice(whole.ptr(), 0, end));
    }
    return checked(PySequence_GetSlice(frame.ptr(), 0, end));
}

// The body of a compressed frame: the whole of it must be one LZ4 frame, so a
// second frame or bytes after the first are a damaged message, never cut off.
nb::object decompressed(nb::handle head) {
    auto [body, used] = unpack<2>(global("lz4_frame").attr("decompress")(head, "return_bytes_read"_a = true));
    Py_ssize_t whole = PyObject_Length(head.ptr());
    if (whole < 0) throw nb::python_error();
    Py_ssize_t read = PyNumber_AsSsize_t(used.ptr(), PyExc_OverflowError);
    if (read == -1 && PyErr_Occurred()) throw nb::python_error();
    if (read != whole)
        raise_text(PyExc_RuntimeError, (Text() << "Damaged message from the worker: " << nb::int_(whole - read)
                                               << " bytes follow its compressed body")
                                           .done());
    return body;
}

// The result of a frame that ends a worker-to-app stream: the worker's own,
// which it must send; an end without one, or without the end mark, is a
// failure, never a success with what came so far.
nb::object stream_end_result(nb::handle result, bool end_marked) {
    if (!end_marked) {
        if (!result.is_none() && !truthy(result.attr("success"))) return nb::borrow(result);
        return global("OPResult")("error"_a = true,
                                  "msg"_a = "The worker ended the stream without its end mark: parts may be missing");
    }
    if (!result.is_none()) return nb::borrow(result);
    return global("OPResult")("error"_a = true, "msg"_a = "The worker ended the stream without a result");
}

bool is_retried_failure(nb::python_error& e) {
    nb::object ws = global("websocket");
    nb::object kinds =
        nb::make_tuple(nb::handle(PyExc_ConnectionRefusedError), ws.attr("WebSocketConnectionClosedException"),
                       ws.attr("WebSocketBadStatusException"), ws.attr("WebSocketProxyException"));
    return e.matches(kinds);
}

bool less_than(long long a, nb::handle b) {
    int r = PyObject_RichCompareBool(nb::int_(a).ptr(), b.ptr(), Py_LT);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Longer than CoreSpec.API_AUTO_COMPRESS_SIZE: exactly that length goes out as it is.
bool above_threshold(nb::handle message) {
    int r = PyObject_RichCompareBool(nb::int_(message_length(message)).ptr(), core_spec("API_AUTO_COMPRESS_SIZE").ptr(),
                                     Py_GT);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

void open_with_retries(nb::handle self, bool retry_connecting, bool skipped) {
    long long retry_count = 0;
    while (true) {
        try {
            self.attr("connect")();
            return;
        } catch (nb::python_error& e) {
            if (!is_retried_failure(e)) throw;
            if (retry_connecting && less_than(retry_count, core_spec("RETRY_AFTER_CONNECTION_REFUSED"))) {
                global("time").attr("sleep")(core_spec("RETRY_SEC_AFTER_CONNECTION_REFUSED"));
                ++retry_count;
                continue;
            }
            if (!skipped) {
                Handling handling(e);
                Logger::of(self).debug("Connection error details:", exc_info_handled());
            }
            throw;
        }
    }
}

bool needs_connecting(nb::handle self, bool reconnect) {
    if (reconnect || !has_attr(self, "webs")) return true;
    nb::object webs = self.attr("webs");
    return webs.is_none() || !truthy(webs.attr("connected"));
}

// One data frame with its opcode: text as text, binary as bytes. The
// library's recv() gives "" for a close frame, which would read as an
// empty, successful reply: a worker that closes the connection is a failure.
nb::object receive(nb::handle webs) {
    auto [opcode, data] = unpack<2>(webs.attr("recv_data")());
    if (opcode.equal(nb::int_(opcode_text))) {
        if (PyUnicode_Check(data.ptr())) return data;
        return checked(PyUnicode_FromEncodedObject(data.ptr(), "utf-8", "strict"));
    }
    if (opcode.equal(nb::int_(opcode_binary))) return data;
    raise(global("websocket").attr("WebSocketConnectionClosedException"), "Connection closed by the worker");
}

// ---- one frame on websocket-client's connection ----------------------------------------------------

// XOR of `n` bytes with the 4-byte key, starting a multiple of 4 bytes into the payload.
void mask_into(unsigned char* out, const unsigned char* in, Py_ssize_t n, const unsigned char key[4]) {
    uint32_t k32;
    std::memcpy(&k32, key, 4);
    const uint64_t k64 = uint64_t(k32) | (uint64_t(k32) << 32);
    Py_ssize_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, in + i, 8);
        w ^= k64;
        std::memcpy(out + i, &w, 8);
    }
    for (; i < n; ++i) out[i] = in[i] ^ key[i & 3];
}

// The payload is masked in blocks with the GIL released, Ctrl-C heard between them.
constexpr Py_ssize_t kMaskBlock = Py_ssize_t(16) << 20;
constexpr Py_ssize_t kMaskAlone = Py_ssize_t(64) << 10;  // below this the GIL is kept

// The library's own method `name` of its class: a function of its module under that name, as the
// library defines it (a function put in its place, on the class or the connection, is not).
bool library_method(nb::handle webs, nb::handle kind, const char* name) {
    nb::object bound = getattr_or(webs, name, nb::none());
    if (!PyMethod_Check(bound.ptr())) return false;
    PyObject* function = PyMethod_GET_FUNCTION(bound.ptr());
    if (function != kind.attr(name).ptr() || !PyFunction_Check(function)) return false;
    nb::object module = loaded_module(kind.attr("__module__"));
    if (!module || PyFunction_GET_GLOBALS(function) != module.attr("__dict__").ptr()) return false;
    auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(function));
    return PyUnicode_CompareWithASCIIString(code->co_name, name) == 0;
}

// What websocket-client's `send(payload, opcode)` puts on the wire, without its masking in Python (an
// XOR of the payload as a big integer and several copies, 70 ms for 8 MB): the RFC 6455 frame (FIN,
// the opcode, the masked length in its shortest form, a fresh mask from os.urandom as the library takes
// it, the masked payload) made here and written through the connection's own `_send` under its own
// send lock, as its `send_frame` does. Only for the library's own WebSocket with its own send and
// send_frame, a `_send` and a `lock`, no mask function of the caller's and its trace off, and for
// exact texts, bytes and bytearrays (a subclass's own encode or len is what the library would use);
// false for anything else, which the caller sends with `send` itself. `callers`: the payload is the
// caller's own object, so a bytearray is read with the GIL held, as the library copies it, and is not
// held once its frame is made.
bool sent_as_frame(nb::handle webs, nb::handle payload, int opcode, bool callers) {
    nb::object ws = global("websocket");
    nb::object kind = ws.attr("WebSocket");
    if (reinterpret_cast<PyObject*>(Py_TYPE(webs.ptr())) != kind.ptr()) return false;
    if (!library_method(webs, kind, "send") || !library_method(webs, kind, "send_frame")) return false;
    if (!has_attr(webs, "_send") || !has_attr(webs, "lock")) return false;
    if (!getattr_or(webs, "get_mask_key", nb::none()).is_none()) return false;
    nb::object tracing = getattr_or(ws, "isEnabledForTrace", nb::none());
    if (tracing.is_none() || truthy(tracing())) return false;

    nb::object source;
    if (PyUnicode_CheckExact(payload.ptr()) && opcode == opcode_text) {
        source = checked(PyUnicode_AsUTF8String(payload.ptr()));
    } else if (PyBytes_CheckExact(payload.ptr()) || PyByteArray_CheckExact(payload.ptr())) {
        source = nb::borrow(payload);
    } else {
        return false;
    }
    const bool unlocked_read = !(callers && PyByteArray_CheckExact(source.ptr()));
    nb::object key = import_attr("os", "urandom")(4);
    if (!PyBytes_Check(key.ptr()) || PyBytes_GET_SIZE(key.ptr()) != 4) return false;

    // Held while masked: a bytearray cannot be resized under the copy.
    std::optional<Buffer> body(std::in_place, source);
    const Py_ssize_t n = body->size();
    unsigned char head[14];
    size_t h = 0;
    head[h++] = static_cast<unsigned char>(0x80 | opcode);
    if (n < 126) {
        head[h++] = static_cast<unsigned char>(0x80 | n);
    } else if (n < 65536) {
        head[h++] = 0x80 | 126;
        head[h++] = static_cast<unsigned char>(n >> 8);
        head[h++] = static_cast<unsigned char>(n);
    } else {
        head[h++] = 0x80 | 127;
        for (int shift = 56; shift >= 0; shift -= 8) head[h++] = static_cast<unsigned char>(uint64_t(n) >> shift);
    }
    const Py_ssize_t size = Py_ssize_t(h) + 4 + n;
    nb::object frame = checked(PyBytes_FromStringAndSize(nullptr, size));
    auto* out = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(frame.ptr()));
    unsigned char mask[4];
    std::memcpy(mask, PyBytes_AS_STRING(key.ptr()), 4);
    std::memcpy(out, head, h);
    std::memcpy(out + h, mask, 4);
    out += h + 4;
    const auto* in = reinterpret_cast<const unsigned char*>(body->data());
    if (n < kMaskAlone) {
        mask_into(out, in, n, mask);
    } else {
        for (Py_ssize_t from = 0; from < n; from += kMaskBlock) {
            if (from) check_signals();
            const Py_ssize_t to = std::min(n, from + kMaskBlock);
            if (unlocked_read) {
                nb::gil_scoped_release unlocked;
                mask_into(out + from, in + from, to - from, mask);
            } else {
                mask_into(out + from, in + from, to - from, mask);
            }
        }
    }
    body.reset();

    nb::object whole = checked(PyMemoryView_FromObject(frame.ptr()));
    nb::object write = webs.attr("_send");
    With::run(webs.attr("lock"), [&] {
        // As send_frame: until all is written, each write given what is left (a view, not a copy).
        for (Py_ssize_t done = 0; done < size;) {
            nb::object rest = done ? checked(PySequence_GetSlice(whole.ptr(), done, size)) : whole;
            nb::object sent = write(rest);
            const Py_ssize_t k = PyNumber_AsSsize_t(sent.ptr(), PyExc_OverflowError);
            if (k == -1 && PyErr_Occurred()) throw nb::python_error();
            done += k;
        }
    });
    return true;
}

}  // namespace

nb::object read_result(nb::handle self) {
    nb::object webs = self.attr("webs");
    check(!webs.is_none());
    nb::object frame = receive(webs);
    auto [footer, footer_loc] = unpack<2>(framing::locate(frame, footer_window()));
    (void)footer_loc;
    if (footer.is_none() || !contains(footer, "OP_RESULT")) return nb::none();
    return global("OPResult")("status"_a = footer["OP_RESULT"], "msg"_a = footer_get(footer, "OP_RESULT_MSG"),
                              "details"_a = footer_get(footer, "OP_RESULT_DETAILS"));
}

NVX_DEF(send_message, "", (self), (message), (footer_dict, "Optional[dict]", nvx::none_value),
        (compress, "Optional[bool]", nvx::none_value)) {
    ExchangeScope exchange(self);
    check_that([&] { return !self.attr("webs").is_none(); });
    // The caller's own map (any mapping, its item assignment honoured), or a new one.
    nb::object footer = truthy(footer_dict) ? nb::borrow(footer_dict) : nb::object(nb::dict());
    bool compressing = compress.is_none() ? above_threshold(message) : truthy(compress);
    nb::object payload;
    int opcode;
    if (compressing) {
        payload = compressed_frame(message, footer);
        opcode = opcode_binary;
    } else if (nb::len(footer) == 0) {
        payload = nb::borrow(message);
        opcode = PyUnicode_Check(message.ptr()) ? opcode_text : opcode_binary;
    } else if (PyUnicode_Check(message.ptr())) {
        payload = checked(PyUnicode_Concat(message.ptr(), framing::footer(footer).ptr()));
        opcode = opcode_text;
    } else {
        std::string tail;
        framing::append_footer(tail, footer);
        Buffer b(message);
        payload = joined_bytearray(b.data(), b.size(), tail);
        opcode = opcode_binary;
    }
    nb::object node = self.attr("node");
    if (truthy(node.attr("is_k8s"))) {
        nb::object token = node.attr("get_jwt_access_token")();
        if (!token.is_none())
            self.attr("webs").attr("headers")["Authorization"] = (Text() << "Bearer " << token).done();
    }
    nb::object webs = self.attr("webs");
    if (!sent_as_frame(webs, payload, opcode, payload.is(message))) webs.attr("send")(payload, opcode);
    self.attr("last_request_time") = global("datetime").attr("now")();
    return nb::none();
}

NVX_DEF(api_primitive, "Tuple[Optional[str], Optional[dict], OPResult]", (self), (request, "NVXRequest"),
        (reconnect, "", true), (compress, "Optional[bool]", nvx::none_value), (start_multi_part_app_to_node, "", false),
        (start_multi_part_node_to_app, "", false), (retry_connecting, "", true)) {
    ExchangeScope exchange(self);
    const bool reconnecting = truthy(reconnect);
    bool app_to_node = truthy(start_multi_part_app_to_node), node_to_app = truthy(start_multi_part_node_to_app);
    check(!(app_to_node && node_to_app), "Cannot start a multi-part send and receive in the same communication");
    bool skipped = skips_logging(request);
    nb::object name = request.attr("name");

    if (needs_connecting(self, reconnecting)) open_with_retries(self, truthy(retry_connecting), skipped);

    nb::dict req_footer;
    if (app_to_node) {
        self.attr("multi_part_app_to_node") = true;
        req_footer["START_MULTI_PART_APP_TO_NODE"] = true;
        Logger::of(self).debug("Starting multi-part app to node");
    }
    if (node_to_app) {
        self.attr("multi_part_node_to_app") = true;
        req_footer["START_MULTI_PART_NODE_TO_APP"] = true;
        Logger::of(self).debug("Starting multi-part Worker to app");
    }
    nb::object message = request.attr("model_dump_json")();
    if (compress.is_none()) compress = nb::bool_(above_threshold(message));
    if (!skipped)
        Logger::of(self).debug(
            (Text() << "Sending request: " << name << (truthy(compress) ? " (will compress)" : "") << ".").done());
    self.attr("_send_message")(message, req_footer, compress);

    nb::object custom_response = nb::none();
    nb::object body, result;
    const Py_ssize_t window = footer_window();
    while (true) {
        check_signals();  // the parts come until the worker says the last one came
        nb::object webs = self.attr("webs");
        check(!webs.is_none());
        nb::object frame = receive(webs);
        if (!skipped)
            Logger::of(self).debug(
                (Text() << "Received for " << name << ", message of " << nb::int_(message_length(frame)) << " bytes.")
                    .done());
        auto [footer, footer_loc] = unpack<2>(framing::locate(frame, window));
        result = nb::none();
        bool end_marked = false;
        if (!footer.is_none()) {
            Py_ssize_t end = PyNumber_AsSsize_t(footer_loc.ptr(), nullptr);
            if (end == -1 && PyErr_Occurred()) throw nb::python_error();
            if (contains(footer, "COMPRESSION")) {
                nb::object kind = footer["COMPRESSION"];
                // Not an assert: under -O a body of another kind would pass as it is.
                if (!kind.equal(nb::str("lz4")))
                    raise_text(
                        PyExc_AssertionError,
                        (Text() << "Unknown compression of a message from the worker: " << nb::repr(kind)).done());
                body = decompressed(head_view(frame, end));
                if (truthy(footer_get(footer, "IS_STR_BEFORE_COMPRESSION"))) {
                    Buffer b(body);
                    body = checked(PyUnicode_DecodeUTF8(b.data(), b.size(), "strict"));
                }
                if (!skipped)
                    Logger::of(self).debug(
                        (Text() << "Decompressed to " << nb::int_(message_length(body)) << " bytes.").done());
            } else {
                body = checked(PySequence_GetSlice(frame.ptr(), 0, end));
            }
            if (contains(footer, "OP_RESULT"))
                result =
                    global("OPResult")("status"_a = footer["OP_RESULT"], "msg"_a = footer_get(footer, "OP_RESULT_MSG"),
                                       "details"_a = footer_get(footer, "OP_RESULT_DETAILS"));
            if (truthy(footer_get(footer, "STOP_MULTI_PART_NODE_TO_APP"))) {
                self.attr("reset_multi_part_state")();
                end_marked = true;
            }
            if (contains(footer, "CUSTOM_RESPONSE_DICT")) {
                custom_response = footer["CUSTOM_RESPONSE_DICT"];
                if (!skipped)
                    Logger::of(self).debug((Text() << "Received for " << name << ", message: \n"
                                                   << custom_response)
                                               .done());
            }
        } else {
            body = frame;
        }
        if (PyUnicode_Check(body.ptr()) && body.equal(nb::str(")NO_BODY("))) body = nb::str("");
        if (end_marked) {
            result = stream_end_result(result, true);
            break;
        }
        if (!truthy(self.attr("multi_part_node_to_app"))) break;
        if (message_length(body) == 0) {
            result = stream_end_result(result, false);
            break;
        }
        nb::object handler = self.attr("multi_part_node_to_app_receive_handler");
        check(!handler.is_none(), "Started multi_part_receive but not provided handler in init()");
        handler(body, result, footer);
    }
    if (result.is_none()) result = nvx::success();
    return nb::make_tuple(body, custom_response, result);
}

}  // namespace nvx::webs_gateway
