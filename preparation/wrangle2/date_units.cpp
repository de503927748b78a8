// What of date_units.hpp is no per-element step: reading a column's unit,
// naming units and dates in pandas' words, the unit pandas gives date texts.
#include "preparation/wrangle2/date_units.hpp"

#include <cstdio>
#include <string>

namespace nvx::wrangle2::dates {

// Tests three tick counts and lets the rest fall to "second", so a caller must pass one of the
// four supported units.
const char* unit_word(int64_t per_second) {
    return per_second == kNsPerSecond ? "nanosecond"
           : per_second == 1000000    ? "microsecond"
           : per_second == 1000       ? "millisecond"
                                      : "second";
}

// The calendar date comes from civil_from_days and the clock from dividing second_of_day, which
// must lie in 0..86399: days 0 with second 3661 reads 1970-01-01 01:01:01.
void out_of_bounds(int64_t days, int64_t second_of_day, Py_ssize_t position, int64_t per_second) {
    Civil c = civil_from_days(days);
    char text[160];
    std::snprintf(text, sizeof text,
                  "Out of bounds %s timestamp: %04lld-%02u-%02u %02lld:%02lld:%02lld, at position %zd",
                  unit_word(per_second), static_cast<long long>(c.year), c.month, c.day,
                  static_cast<long long>(second_of_day / 3600), static_cast<long long>(second_of_day / 60 % 60),
                  static_cast<long long>(second_of_day % 60), position);
    raise(import_attr("pandas.errors", "OutOfBoundsDatetime"), text);
}
// For moves rejected before a target date exists, such as a count beyond int64 or 12000000 months
// and more.
void out_of_bounds(Py_ssize_t position, int64_t per_second) {
    raise(import_attr("pandas.errors", "OutOfBoundsDatetime"), std::string("Out of bounds ") + unit_word(per_second) +
                                                                   " timestamp, at position " +
                                                                   std::to_string(position));
}

// The array made with this text must be filled with ticks of the same per_second, since the dtype
// alone tells NumPy their scale.
const char* datetime_typestr(int64_t per_second) {
    return per_second == kNsPerSecond ? "<M8[ns]"
           : per_second == 1000000    ? "<M8[us]"
           : per_second == 1000       ? "<M8[ms]"
                                      : "<M8[s]";
}

// Parses one sample text and looks at the dtype pandas picked; a unit other than microseconds
// counts as nanoseconds.
int64_t text_date_unit() {
    nb::list texts;
    texts.append(nb::str("2000-01-01"));
    nb::object parsed = global("pd").attr("to_datetime")(texts);
    return utf8(parsed.attr("dtype").attr("str")) == "<M8[us]" ? 1000000 : kNsPerSecond;
}

bool is_series(nb::handle v, bool exact) {
    nb::object pandas = loaded_module("pandas");
    if (!pandas) return false;
    nb::object series = pandas.attr("Series");
    // The exact test compares type pointers, so a subclass instance fails it; isinstance admits
    // it.
    return exact ? Py_TYPE(v.ptr()) == reinterpret_cast<PyTypeObject*>(series.ptr()) : nb::isinstance(v, series);
}

std::optional<Ticks> ticks(nb::handle value) {
    if (!is_series(value)) return std::nullopt;
    std::optional<NumericColumn> c = numeric_column(value);
    if (!c || c->kind != Kind::m8 || c->scalar) return std::nullopt;
    std::string unit = utf8(c->array.attr("dtype").attr("str"));
    // 0 marks a unit the loops lack, such as "<M8[D]"; the empty result sends callers to their
    // pandas fallback.
    int64_t k = unit == "<M8[ns]"   ? 1000000000
                : unit == "<M8[us]" ? 1000000
                : unit == "<M8[ms]" ? 1000
                : unit == "<M8[s]"  ? 1
                                    : 0;
    if (!k) return std::nullopt;
    return Ticks{std::move(*c), k};
}

// field_twin asks this before allocating, because one missing date turns the whole result into
// float64.
bool has_nat(const Ticks& in) {
    bool found = false;
    in_chunks(in.col.length, [&](Py_ssize_t b, Py_ssize_t e) {
        // Once found is set, later chunks stop before reading a tick.
        for (Py_ssize_t i = b; i < e && !found; ++i) found = in.at(i) == kNaT;
    });
    return found;
}

}  // namespace nvx::wrangle2::dates
