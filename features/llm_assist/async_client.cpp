// OpenAIHelper's asynchronous client: chat_async and its two transports.
#include "llm_assist.hpp"

namespace nvx::llm_assist {

nb::object chat_async(const Args&) { raise(PyExc_NotImplementedError, "OpenAIHelper.chat_async"); }
nb::object chat_async_non_stream(const Args&) {
    raise(PyExc_NotImplementedError, "OpenAIHelper._chat_async_non_stream");
}
nb::object chat_async_stream(const Args&) { raise(PyExc_NotImplementedError, "OpenAIHelper._chat_async_stream"); }

}  // namespace nvx::llm_assist
