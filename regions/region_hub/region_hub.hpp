// region_hub's internal header: the helpers the operations share. A body of
// `regions` whose name Region also has carries the prefix `regions_`.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::region_hub {

// ---------------------------------------------------------------------------
// Shared helpers (record.cpp)
// ---------------------------------------------------------------------------
// A region's private field under its mangled name: field(self, "worker_list")
// reads `_Region__worker_list`; set_field writes it.
nb::object field(nb::handle self, const char* name);
void set_field(nb::handle self, const char* name, nb::handle value);
// datetime.now() through the module's global `datetime` (the class), read at
// every call, so tests set the clock.
nb::object now();
// True when the load time is None, or now() minus it, in seconds with
// fractions, is strictly greater than period_sec (a number, e.g. a CoreSpec
// constant read by the caller at every test). An age equal to the period is
// fresh.
bool is_stale(nb::handle last_loaded, nb::handle period_sec);
inline bool is_stale(nb::handle last_loaded, double period_sec) {
    return is_stale(last_loaded, nb::float_(period_sec));
}
// str(text) with every "https://" removed, then every "http://" (exact,
// anywhere in the text): host_dns, and the keys that sign-out and the registry
// match.
nb::str without_schemes(nb::handle text);

// str(o).lower(): the lookups of workers and connections match names in any case.
inline nb::object lowered(nb::handle o) { return str(o).attr("lower")(); }
// The shallow copy a cached list is handed out as: copy.copy(list) through the
// module's global `copy`, its read_only set to True.
nb::object read_only_copy(nb::handle cached_list);
// The deployment error text of a refused result: format(result.msg) + " " +
// format(result.details), "None" for an unset value.
nb::str error_text(nb::handle result);
// A deployment stage's refusal: SystemError stage + error_text(result).
[[noreturn]] void refuse_stage(const char* stage, nb::handle result);

}  // namespace nvx::region_hub
