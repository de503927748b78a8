// AWSNodeManager: default VPC, security group and its inbound rules.
#include "node_management.hpp"

namespace nvx::cloud_machine {

// Covers the default VPC lookup, the security group and its inbound rules with functions that
// share one signature and no state. Each raises NotImplementedError with its own name as the
// message and leaves its arguments unread. None calls another, so there is no order to keep
// between them, and a caller has to expect the exception from each.
nb::object aws_check_and_get_security_group_id(const Args&) { raise(PyExc_NotImplementedError, "aws_check_and_get_security_group_id"); }
nb::object aws_get_security_group_id(const Args&) { raise(PyExc_NotImplementedError, "aws_get_security_group_id"); }
nb::object aws_create_security_group(const Args&) { raise(PyExc_NotImplementedError, "aws_create_security_group"); }
nb::object aws_get_default_vpc_id(const Args&) { raise(PyExc_NotImplementedError, "aws_get_default_vpc_id"); }
nb::object aws_list_inbound_security_group_rules(const Args&) { raise(PyExc_NotImplementedError, "aws_list_inbound_security_group_rules"); }
nb::object aws_add_inbound_security_group_rules(const Args&) { raise(PyExc_NotImplementedError, "aws_add_inbound_security_group_rules"); }
nb::object aws_add_not_existing_inbound_rules(const Args&) { raise(PyExc_NotImplementedError, "aws_add_not_existing_inbound_rules"); }

}  // namespace nvx::cloud_machine
