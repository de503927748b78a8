// AWSNodeManager: constructor, session, EC2 client and machine images.
#include "node_management.hpp"

namespace nvx::cloud_machine {

// Every entry point here, the constructor's included, raises NotImplementedError naming itself. As
// aws_init raises too, it sets no attribute on the object and hands no session or client on to the
// others.
nb::object aws_init(const Args&) { raise(PyExc_NotImplementedError, "aws_init"); }
nb::object aws_create_session(const Args&) { raise(PyExc_NotImplementedError, "aws_create_session"); }
nb::object aws_get_client(const Args&) { raise(PyExc_NotImplementedError, "aws_get_client"); }
nb::object aws_list_instance_templates(const Args&) { raise(PyExc_NotImplementedError, "aws_list_instance_templates"); }

}  // namespace nvx::cloud_machine
