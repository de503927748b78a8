// user_hub's internal header: the helpers the identity managers and the facade
// share.
#pragma once

#include "nvx/nvx.hpp"

#include <functional>

namespace nvx::user_hub {

// The `__class__` cell of AWSIAMManager, whose constructor runs the base's.
extern ClassCell AWSIAMManagerClass;

// Shared helpers (iam_interface.cpp).
inline nb::object pair(nb::handle value, nb::handle result) { return nb::make_tuple(value, result); }
// {"Key": "Name", "Value": "norvane"}: the tag of every user, role and instance profile made here.
nb::dict name_tag();
inline nb::object iam(nb::handle self) { return self.attr("iam_client"); }
// Walks every page of an IAM list call (groups.cpp): `list(**arguments)`, then
// with the reply's "Marker" while the reply is truncated, signals checked
// between pages; `visit` sees each entry of reply[items] in order, and true
// from it ends the walk (the result: whether it did). IAM cuts lists at 100
// entries: a list read from its first page alone misses what lies beyond.
bool walk_pages(nb::handle list, nb::handle arguments, const char* items, const std::function<bool(nb::handle)>& visit);

}  // namespace nvx::user_hub
