// The region a facade's operation works with: regions.current_region() of the
// `regions` facade the calling module bound, or ConnectionError "Could not
// connect to current region" before anything is sent when it yields None; what
// current_region() raises itself passes through.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::facades {

inline nb::object current_region(nb::handle regions) {
    nb::object region = regions.attr("current_region")();
    if (region.is_none()) raise(PyExc_ConnectionError, "Could not connect to current region");
    return region;
}

// f(**keywords): the regions' operations are called with keyword arguments only.
inline nb::object call_with_keywords(nb::handle f, nb::handle keywords) {
    return checked(PyObject_Call(f.ptr(), nb::tuple().ptr(), keywords.ptr()));
}

}  // namespace nvx::facades
