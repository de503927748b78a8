// wrangle: what the formula step's source files call of one another (formula.cpp lists them). The members
// themselves are declared with the class's others in wrangle.hpp.
#pragma once

#include "preparation/wrangle/wrangle.hpp"

namespace nvx::wrangle {

// formula_text.cpp
// The names of a formula's call tokens in order, kept for the texts of earlier steps.
nb::object call_names(nb::handle formula_str);
// Adds to the set the function names a rewritten text calls.
void add_called_names(nb::handle text, nb::handle names);
// Whether the catalogue has the name, read in place: 1 or 0, or -1 where its form needs it read by its own code.
int catalogue_has_in_place(nb::handle catalogue, nb::handle name);

// formula_gate.cpp
// Whether the code is a code object PyEval_EvalCode can run as it is.
bool runs_as_is(nb::handle code);
// eval(code, globals, locals) as a new reference, null with the error set.
PyObject* evaluate_code(nb::handle code, nb::handle globals, nb::handle locals);
// Whether the code makes a scope of its own (reading the frame's globals alone).
bool has_inner_scope(nb::handle code);
// The code evaluated under empty built-ins with the given locals.
nb::object evaluate(nb::handle code, nb::handle locals);

// formula_rows.cpp
// The module's _FormulaRows for the expression, holding its compiled code.
nb::object make_row_function(nb::handle expression, nb::handle code);

// formula_columns.cpp
// The frame's row count (computed on Dask).
nb::object frame_rows(nb::handle df, Eng kind);
// The column-wise code's value on the frame's rows.
nb::object evaluate_columns(nb::handle df, Eng kind, nb::handle code, nb::handle rows);

}  // namespace nvx::wrangle
