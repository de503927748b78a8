// AWSNodeManager: EC2 key pairs.
#include "node_management.hpp"

namespace nvx::cloud_machine {

// Both key pair functions raise NotImplementedError with their own name before any argument is
// read, so no key is made or removed by a call.
nb::object aws_create_key_pair(const Args&) { raise(PyExc_NotImplementedError, "aws_create_key_pair"); }
nb::object aws_delete_key_pair(const Args&) { raise(PyExc_NotImplementedError, "aws_delete_key_pair"); }

}  // namespace nvx::cloud_machine
