// OpenAIHelper's asynchronous client: chat_async and its two transports.
#include "llm_assist.hpp"

namespace nvx::llm_assist {

Coroutine chat_async(Call) {
    raise(PyExc_NotImplementedError, "OpenAIHelper.chat_async");
    co_return nb::none();
}
Coroutine chat_async_non_stream(Call) {
    raise(PyExc_NotImplementedError, "OpenAIHelper._chat_async_non_stream");
    co_return nb::none();
}
AsyncGenerator chat_async_stream(Call) {
    raise(PyExc_NotImplementedError, "OpenAIHelper._chat_async_stream");
    co_return;
}

}  // namespace nvx::llm_assist
