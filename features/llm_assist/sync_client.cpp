// OpenAIHelper's synchronous client and reply parser: chat, _chat_non_stream
// and _process_response, and the request both clients build.
#include "llm_assist.hpp"

namespace nvx::llm_assist {

ChatRequest build_chat_request(const Args&) { raise(PyExc_NotImplementedError, "build_chat_request"); }

nb::object process_response(const Args&) { raise(PyExc_NotImplementedError, "OpenAIHelper._process_response"); }
nb::object chat(const Args&) { raise(PyExc_NotImplementedError, "OpenAIHelper.chat"); }
nb::object chat_non_stream(const Args&) { raise(PyExc_NotImplementedError, "OpenAIHelper._chat_non_stream"); }

}  // namespace nvx::llm_assist
