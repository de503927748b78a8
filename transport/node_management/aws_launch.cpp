// AWSNodeManager: launching a worker.
#include "node_management.hpp"

namespace nvx::cloud_machine {

nb::object aws_launch_node(const Args&) { raise(PyExc_NotImplementedError, "aws_launch_node"); }

}  // namespace nvx::cloud_machine
