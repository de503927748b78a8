// How twins pair two operands: by position, never by index alignment. pandas
// would align two Series on different indexes into the union of both, a column
// that no longer fits the frame; the twins put the second on the first one's
// index instead, and their C++ passes take two operands only when no alignment
// is involved. One rule for every twin, so it lives here.
#pragma once

#include "nvx/nvx.hpp"

#include <optional>

namespace nvx::wrangle2 {

struct NumericColumn;

// The second of two Series paired with the first by position: itself on the
// first one's index object (ValueError for unequal lengths), as twins combine
// columns; any other pair's second value as it is.
nb::object by_position(nb::handle col1, nb::handle col2);

// The name pandas gives the result of two Series: the one they share, else None
// (names that cannot be compared are not shared).
nb::object shared_name(nb::handle a, nb::handle b);

// One operand as the pairing sees it: a single value (broadcast), or a column
// of `length` elements, from the Series `series` (None for an array).
struct Paired {
    bool scalar;
    Py_ssize_t length;
    nb::handle series;
};
// Whether two operands can be computed element by element without alignment
// (a single value beside anything, or two columns of one length, two Series
// only on one index object), and the result's length.
std::optional<Py_ssize_t> paired_length(const Paired& a, const Paired& b);
std::optional<Py_ssize_t> paired_length(const NumericColumn& a, const NumericColumn& b);

}  // namespace nvx::wrangle2
