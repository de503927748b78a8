// The message layout of the worker websocket: a body, then a JSON footer
// between two separators. Lives in the shared library so the websocket
// gateway frames and splits messages in C++ without Python calls.
#pragma once

#include "nvx/nvx.hpp"

#include <optional>

namespace NVX_NAMESPACE {
namespace framing {

inline constexpr std::string_view separator = "<)(>";
inline constexpr Py_ssize_t separator_size = 4;
inline constexpr const char* not_found_message =
    "Could not get message footer. Found the end tag but not the opening tag";

// Appends separator + JSON text of footer + separator (ASCII). Any "<)(>" the
// JSON text holds (inside a string) is written with its "<" as \u003c, the same
// value for every JSON reader, so the footer can always be found again.
void append_footer(std::string& out, nb::handle footer);
nb::str footer(nb::handle footer);

// The index of the opening separator in a message of n units of unit_size
// bytes (1, 2 or 4: bytes, or a text's code units): nullopt when the message
// does not end with the separator; SystemError when no opening separator lies
// within `window` candidate positions (JSON texts of 0 to window - 1 units).
std::optional<Py_ssize_t> find_opening(const void* data, int unit_size, Py_ssize_t n, Py_ssize_t window);

// (footer, index) for a text, bytes or bytearray message, or (None, None).
// The body is neither copied nor decoded; only the footer text is parsed.
nb::tuple locate(nb::handle message, Py_ssize_t window);

}  // namespace framing
}  // namespace NVX_NAMESPACE
