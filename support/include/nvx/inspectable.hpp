// What nanobind binds, readable by inspect.signature: kept out of nvx.hpp, so the precompiled header does not
// change with it.
#pragma once

#include "nvx/nvx.hpp"

namespace NVX_NAMESPACE {

// Hands out every public function nanobind bound in `scope` (a module's `m.def`, an `nb::class_`'s `def` and
// `def_static`) in the support layer's function type, which calls straight through and carries
// `__signature__` (nanobind's own function objects show their parameters only as `__nb_signature__`, which
// inspect does not read); a class's signature is its `__init__`'s without `self`. Run once, after the bindings.
void make_inspectable(nb::handle scope);

}  // namespace NVX_NAMESPACE
