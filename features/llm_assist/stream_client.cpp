// OpenAIHelper._chat_stream: the streamed reply of the synchronous client.
#include "llm_assist.hpp"

namespace nvx::llm_assist {

nb::object chat_stream(const Args&) { raise(PyExc_NotImplementedError, "OpenAIHelper._chat_stream"); }

}  // namespace nvx::llm_assist
