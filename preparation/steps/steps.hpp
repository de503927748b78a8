// The pieces of the steps module, defined in this order by steps_module.cpp.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::steps {

// The module, for the names its bodies look up at call time (Step, StepType,
// the imported configuration classes), as Python code reads its globals.

// owner.<name>, for the members a step's description and checks read at every step (steps_module.cpp).
nb::object member(nb::handle owner, const char* name);

// Members by name: StepType.X, StepParam.X.
inline nb::object step_type(const char* name) { return member(global("StepType"), name); }
inline nb::object step_param(const char* name) { return member(global("StepParam"), name); }

// Whether a step's parameters hold the key StepParam.<name> (a plain-text key of
// the same characters counts too, since members hash and compare as their text).
inline bool has(nb::handle params, const char* name) { return contains(params, step_param(name)); }
inline nb::object get(nb::handle params, const char* name) { return params[step_param(name)]; }

// The first of the given StepType members that `type` equals, or -1.
int match_type(nb::handle type, std::initializer_list<const char*> order);

void define_vocabularies(nb::module_& m);  // StepType, StepParam
void define_step(nb::module_& m);          // Step

// Bodies of Step's methods, defined in their own files.
void validate_step(nb::handle self);
nb::str get_friendly_name(nb::handle self);

}  // namespace nvx::steps
