// Date-times as ticks: the calendar arithmetic on days since the epoch, the
// units datetime64 columns come in (s, ms, us, ns: K ticks a second), and the
// passes over a column's int64 ticks. The date formulas (datetime.cpp) are
// written over these, so a formula says what it computes and this file how a
// column's ticks are read, split, mapped and written back in their unit, and
// how pandas words a date-time beyond its unit's range.
#pragma once

#include "preparation/wrangle2/numeric_kernels.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>

namespace nvx::wrangle2::dates {

// --- the calendar ----------------------------------------------------------------------

constexpr int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
constexpr int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

struct Civil {
    int64_t year;
    unsigned month, day;
};
// Days since 1970-01-01 to the calendar date and back (H. Hinnant's algorithms).
constexpr Civil civil_from_days(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}
constexpr int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
constexpr bool is_leap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }
constexpr unsigned month_length(int64_t y, unsigned m) {
    constexpr unsigned length[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : length[m - 1];
}

// --- units ---------------------------------------------------------------------------

constexpr int64_t kNaT = INT64_MIN;
constexpr int64_t kDay = 86400;
constexpr int64_t kNsPerSecond = 1000000000;

// A tick split into days since the epoch, the second of the day and the ticks
// within the second, for K ticks a second.
struct Moment {
    int64_t days, second_of_day, sub;
};
template <int64_t K>
constexpr Moment split(int64_t t) {
    const int64_t secs = floor_div(t, K);
    const int64_t days = floor_div(secs, kDay);
    return {days, secs - days * kDay, t - secs * K};
}

// pandas' name of a unit of K ticks a second, in its messages.
const char* unit_word(int64_t per_second);

// pandas' error for a date-time its type (K ticks a second) cannot hold, in its words.
[[noreturn]] void out_of_bounds(int64_t days, int64_t second_of_day, Py_ssize_t position,
                                int64_t per_second = kNsPerSecond);
// The same for a move too large to name its date.
[[noreturn]] void out_of_bounds(Py_ssize_t position, int64_t per_second = kNsPerSecond);

// The ticks (K a second) of a day and a time of day, when datetime64 of that unit holds them.
// In 128 bits: the first day of the range starts before the range itself.
inline bool to_ticks(int64_t days, int64_t ticks_of_day, int64_t& out, int64_t per_second = kNsPerSecond) {
    const __int128 t = static_cast<__int128>(days) * (kDay * per_second) + ticks_of_day;
    if (t <= INT64_MIN || t > INT64_MAX) return false;
    out = static_cast<int64_t>(t);
    return true;
}

// The array type text of datetime64 in a unit ("<M8[us]").
const char* datetime_typestr(int64_t per_second);

// The unit of what pandas' to_datetime makes of date texts (ns on pandas 2, us on 3).
int64_t text_date_unit();

// The unit as a compile-time constant, so the divisions become multiplications.
template <typename Body>
nb::object by_unit(int64_t k, Body&& body) {
    switch (k) {
    case 1000000000: return body(std::integral_constant<int64_t, 1000000000>{});
    case 1000000: return body(std::integral_constant<int64_t, 1000000>{});
    case 1000: return body(std::integral_constant<int64_t, 1000>{});
    default: return body(std::integral_constant<int64_t, 1>{});
    }
}

// --- columns of ticks ------------------------------------------------------------------

// A pandas Series exactly, or (`exact` false) of a subclass too.
bool is_series(nb::handle v, bool exact = true);

// An exact Series of datetime64 (no time zone) in a unit the loops know.
struct Ticks {
    NumericColumn col;
    int64_t per_second;
    int64_t at(Py_ssize_t i) const { return load<int64_t>(col, i); }
};
std::optional<Ticks> ticks(nb::handle value);

// Whether the column holds a missing date (read with the GIL released).
bool has_nat(const Ticks& in);

// Runs f(tick) over the column with the GIL released; a missing date gives `nat`.
template <typename Out, typename F>
nb::object map_ticks(const Ticks& in, const char* typestr, Out nat, F&& f) {
    NewArray out = new_array(typestr, in.col.length);
    Out* o = reinterpret_cast<Out*>(out.data);
    in_chunks(in.col.length, [&](Py_ssize_t b, Py_ssize_t e) {
        for (Py_ssize_t i = b; i < e; ++i) {
            const int64_t t = in.at(i);
            o[i] = t == kNaT ? nat : f(t);
        }
    });
    return std::move(out.array);
}

}  // namespace nvx::wrangle2::dates
