// OpenAIHelper._chat_stream: the streamed reply of the synchronous client.
#include "llm_assist.hpp"

namespace nvx::llm_assist {

Generator chat_stream(Call) {
    raise(PyExc_NotImplementedError, "OpenAIHelper._chat_stream");
    co_return;
}

}  // namespace nvx::llm_assist
