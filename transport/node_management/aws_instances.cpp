// AWSNodeManager: listing, starting, stopping and terminating workers; instance types.
#include "node_management.hpp"

namespace nvx::cloud_machine {

// Gives five worker operations one shared shape: each takes the packed Python arguments, reads
// none of them, and raises NotImplementedError with its own function name as the text. A caller
// therefore gets an exception that names the operation, not a None result.
nb::object aws_list_instances(const Args&) { raise(PyExc_NotImplementedError, "aws_list_instances"); }
nb::object aws_start_node(const Args&) { raise(PyExc_NotImplementedError, "aws_start_node"); }
nb::object aws_stop_node(const Args&) { raise(PyExc_NotImplementedError, "aws_stop_node"); }
nb::object aws_terminate_node(const Args&) { raise(PyExc_NotImplementedError, "aws_terminate_node"); }
nb::object aws_list_instance_types(const Args&) { raise(PyExc_NotImplementedError, "aws_list_instance_types"); }

}  // namespace nvx::cloud_machine
