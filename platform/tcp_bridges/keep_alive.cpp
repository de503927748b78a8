// The keep-alive loop of a bridge, on a thread of its own.
#include "tcp_bridge.hpp"

namespace nvx::tcp_bridge {

nb::object keep_alive_async(const Args&) { raise(PyExc_NotImplementedError, "keep_alive_async"); }

}  // namespace nvx::tcp_bridge
