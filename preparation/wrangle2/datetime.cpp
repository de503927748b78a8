// The "DATETIME" rows of the catalogue, each followed by its functions.
//
// Row-wise forms read a value's own fields and hand the value to dateutil's
// parser when that fails. A date twin gets its column from
// WrangleC2.get_column(pdx, row_count, "datetime64[ns]", value) (a NumPy date,
// NOW's twin's result among them, or a NumPy column, which it makes a Timestamp,
// NaT or DatetimeIndex, becomes a Series of it) and, for an exact
// Series of datetime64 in s, ms, us or ns without a time zone, works on the int64
// ticks in C++ with the GIL released: days and time of day by floor division, the
// calendar by civil-from-days arithmetic (naive, proleptic Gregorian; ISO weeks by
// the week's Thursday; the calendar, the units and the passes over ticks are in
// date_units.hpp). Results have pandas' types: int32 fields, or float64 with
// NaN where a date is missing, bool leap years, the English names as an object
// array; the Series on the column's index and name, __finalize__d from it. A
// column these loops cannot read (extension types, other libraries) goes to the
// dt accessor itself.
//
// DATE and TIME convert each row's fields as the row forms do and let the global
// datetime constructor raise for a row it would refuse, so messages and error
// types are its own. EDATE_M/Y move by calendar months and years (the day clamped
// to the month's end), EDATE_D by days with their fraction, time of day kept, in
// the column's unit as pandas keeps it (in microseconds where a move holds a part
// of the column's second or millisecond, as pandas' sum with such a span gives); a
// result beyond that unit raises pandas' OutOfBoundsDatetime. DATE and TIME give
// the unit pandas' to_datetime gives date texts. Zoned dates
// move as the row forms move them: months and years on the local wall clock (a
// zone whose offset changes goes through the row form per date, the result in the
// column's unit), days as elapsed time in UTC. Arguments pair
// by position and the result sits on the first column's index. get_column checks
// a single date or text against the datetime64[ns] range first: pandas wraps such
// a value around when it fills a Series with it.
#include "preparation/wrangle2/date_units.hpp"

#include <cmath>

namespace nvx::wrangle2 {

namespace {

using namespace dates;

nb::object item(nb::handle seq, Py_ssize_t i) { return checked(PyObject_GetItem(seq.ptr(), nb::int_(i).ptr())); }
nb::object datetime_type() { return global("datetime"); }
nb::object numpy() { return import_module("numpy"); }
// int(v) unless v is already an integer.
nb::object whole(nb::handle v) {
    if (PyLong_Check(v.ptr())) return nb::borrow(v);
    return checked(PyNumber_Long(v.ptr()));
}

// get_pdx, then get_column with the given dtype, both read through the class.
nb::object pdx_of(nb::handle engine) { return global("WrangleC2").attr("get_pdx")(engine); }
nb::object column(nb::handle pdx, nb::handle row_count, const char* dtype, nb::handle value) {
    return global("WrangleC2").attr("get_column")(pdx, row_count, dtype, value);
}

// What get_column makes of a NumPy date-time (a Timestamp, or NaT for a missing
// one; NOW's result is one) or NumPy column (a DatetimeIndex), as a Series the
// loops read: the single date on each row of `beside` (on its index, with its
// name, when it is a Series), or `rows` rows. Nothing for other values.
nb::object date_series(nb::handle pdx, nb::handle col, nb::handle rows, nb::handle beside) {
    const bool single = col.is(import_attr("pandas", "NaT")) || nb::isinstance(col, import_attr("pandas", "Timestamp"));
    if (!single && !nb::isinstance(col, import_attr("pandas", "DatetimeIndex"))) return nb::object();
    nb::object series = pdx.attr("Series");
    if (!single) return series(col);
    if (!beside.is_none()) return series(col, "index"_a = beside.attr("index"), "name"_a = beside.attr("name"));
    return series(col, "index"_a = import_attr("builtins", "range")(0, rows));
}

// A date argument of one date: get_column's date-times, a NumPy date or column
// as a Series on `row_count` rows.
nb::object date_column(nb::handle engine, nb::handle row_count, nb::handle value) {
    nb::object pdx = pdx_of(engine);
    nb::object col = column(pdx, row_count, "datetime64[ns]", value);
    if (nb::object series = date_series(pdx, col, row_count, nb::none()); series.is_valid()) return series;
    return col;
}

// --- the field read ----------------------------------------------------------------------

enum class Field {
    year,
    month,
    day,
    days_in_month,
    day_of_year,
    day_of_week,
    week_of_year,
    hour,
    minute,
    second,
    millisecond
};

constexpr int64_t weekday(int64_t days) { return floor_mod(days + 3, 7); }  // 1970-01-01 was a Thursday
constexpr int64_t iso_week(int64_t days) {
    const int64_t thursday = days - weekday(days) + 3;  // the week's Thursday decides its year
    const int64_t year = civil_from_days(thursday).year;
    return (thursday - days_from_civil(year, 1, 1)) / 7 + 1;
}

template <Field F, int64_t K>
constexpr int64_t field_of(int64_t t) {
    const Moment m = split<K>(t);
    if constexpr (F == Field::hour) return m.second_of_day / 3600;
    else if constexpr (F == Field::minute) return m.second_of_day / 60 % 60;
    else if constexpr (F == Field::second) return m.second_of_day % 60;
    else if constexpr (F == Field::millisecond) return K >= 1000 ? m.sub / (K / 1000) : 0;
    else if constexpr (F == Field::day_of_week) return weekday(m.days);
    else if constexpr (F == Field::week_of_year) return iso_week(m.days);
    else {
        const Civil c = civil_from_days(m.days);
        if constexpr (F == Field::year) return c.year;
        else if constexpr (F == Field::month) return c.month;
        else if constexpr (F == Field::day) return c.day;
        else if constexpr (F == Field::days_in_month) return month_length(c.year, c.month);
        else return m.days - days_from_civil(c.year, 1, 1) + 1;  // day of the year
    }
}

// The pandas expression a field twin stands for, for columns the loops do not read.
template <Field F>
nb::object pandas_field(nb::handle col) {
    nb::object dt = col.attr("dt");
    switch (F) {
    case Field::year: return dt.attr("year");
    case Field::month: return dt.attr("month");
    case Field::day: return dt.attr("day");
    case Field::days_in_month: return dt.attr("days_in_month");
    case Field::day_of_year: return dt.attr("day_of_year");
    case Field::day_of_week: return dt.attr("day_of_week");
    case Field::hour: return dt.attr("hour");
    case Field::minute: return dt.attr("minute");
    case Field::second: return dt.attr("second");
    case Field::millisecond: return checked(PyNumber_FloorDivide(dt.attr("microsecond").ptr(), nb::int_(1000).ptr()));
    case Field::week_of_year: {
        nb::object week = dt.attr("isocalendar")()["week"];
        return week.attr("astype")(truthy(week.attr("hasnans")) ? nb::object(import_attr("builtins", "float"))
                                                                : nb::object(import_attr("builtins", "int")));
    }
    }
    return nb::none();
}

// A field of each date: int32 (int64 for the week, as astype(int) gives it),
// float64 with NaN where a date is missing.
NVX_DEF_TEMPLATE((Field F), (F), field_twin, "", (engine), (row_count), (col)) {
    col = date_column(engine, row_count, col);
    std::optional<Ticks> in = ticks(col);
    if (!in) return pandas_field<F>(col);
    const bool missing = has_nat(*in);
    nb::object out = by_unit(in->per_second, [&](auto k) -> nb::object {
        constexpr int64_t K = decltype(k)::value;
        auto f = [](int64_t t) { return field_of<F, K>(t); };
        if (missing) return map_ticks<double>(*in, "<f8", NAN, [&](int64_t t) { return static_cast<double>(f(t)); });
        if constexpr (F == Field::week_of_year) return map_ticks<int64_t>(*in, "<i8", 0, f);
        else return map_ticks<int32_t>(*in, "<i4", 0, [&](int64_t t) { return static_cast<int32_t>(f(t)); });
    });
    nb::object result = like_input(in->col, std::move(out));
    if constexpr (F == Field::week_of_year) result.attr("name") = "week";  // the column of isocalendar()
    return result;
}

// The week's twin alone declares its int result.
NVX_DEF(week_of_year_twin, T::integer, (engine), (row_count), (col)) {
    return field_twin_body<Field::week_of_year>(engine, row_count, col);
}

NVX_DEF(is_leap_year_twin, "", (engine), (row_count), (col)) {
    col = date_column(engine, row_count, col);
    std::optional<Ticks> in = ticks(col);
    if (!in) return col.attr("dt").attr("is_leap_year");
    nb::object out = by_unit(in->per_second, [&](auto k) -> nb::object {
        constexpr int64_t K = decltype(k)::value;
        return map_ticks<bool>(*in, "|b1", false, [](int64_t t) { return is_leap(field_of<Field::year, K>(t)); });
    });
    return like_input(in->col, std::move(out));
}

// MONTH_NAME, DAY_NAME: an index per date into the English names (a missing
// date points at NaN), then NumPy's take builds the object array.
constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kDays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

NVX_DEF_TEMPLATE((bool Month), (Month), name_twin, "", (engine), (row_count), (col)) {
    col = date_column(engine, row_count, col);
    std::optional<Ticks> in = ticks(col);
    if (!in) return col.attr("dt").attr(Month ? "month_name" : "day_name")();
    nb::object np = numpy();
    constexpr size_t count = Month ? 12 : 7;
    nb::object names = np.attr("empty")(count + 1, "dtype"_a = np.attr("object_"));
    for (size_t i = 0; i < count; ++i) names[nb::int_(i)] = nb::str(Month ? kMonths[i] : kDays[i]);
    names[nb::int_(count)] = np.attr("nan");
    nb::object codes = by_unit(in->per_second, [&](auto k) -> nb::object {
        constexpr int64_t K = decltype(k)::value;
        return map_ticks<int64_t>(*in, "<i8", count, [](int64_t t) {
            return Month ? field_of<Field::month, K>(t) - 1 : field_of<Field::day_of_week, K>(t);
        });
    });
    return like_input(in->col, names.attr("take")(codes));
}

// The field read with the parser's fallback: the value's own field, else the
// field of dateutil's reading of it (its defaults: month first, missing fields
// from today). The parser module is imported at every call, before the value
// is looked at.
template <typename Read>
nb::object with_parser(nb::handle t, Read&& read) {
    nb::object parser = import_module("dateutil.parser");
    try {
        return read(t);
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
    }
    return read(parser.attr("parse")(t));
}

NVX_DEF_TEMPLATE((Lit Name), (Name), attribute_row, T::integer, (t)) {
    return with_parser(t, [](nb::handle d) -> nb::object { return d.attr(Name.s); });
}
NVX_DEF(days_in_month_row, T::integer, (t)) {
    nb::object calendar = import_module("calendar");
    return with_parser(t, [&](nb::handle d) -> nb::object {
        return item(calendar.attr("monthrange")(d.attr("year"), d.attr("month")), 1);
    });
}
NVX_DEF(day_of_year_row, T::integer, (t)) {
    return with_parser(t, [](nb::handle d) -> nb::object { return d.attr("timetuple")().attr("tm_yday"); });
}
NVX_DEF(day_of_week_row, T::integer, (t)) {
    return with_parser(t, [](nb::handle d) -> nb::object { return d.attr("weekday")(); });
}
NVX_DEF(week_of_year_row, T::integer, (t)) {
    return with_parser(t, [](nb::handle d) -> nb::object { return item(d.attr("isocalendar")(), 1); });
}
NVX_DEF(is_leap_year_row, T::boolean, (t)) {
    nb::object parser = import_module("dateutil.parser");
    nb::object calendar = import_module("calendar");
    auto read = [&](nb::handle d) -> nb::object { return calendar.attr("isleap")(d.attr("year")); };
    try {
        return read(t);
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
    }
    return read(parser.attr("parse")(t));
}
NVX_DEF_TEMPLATE((Lit Format), (Format), strftime_row, T::text, (t)) {
    return with_parser(t, [](nb::handle d) -> nb::object { return d.attr("strftime")(Format.s); });
}
// Milliseconds: microsecond // 1000 (a missing date's NaN stays NaN).
NVX_DEF(millisecond_row, T::integer, (t)) {
    return with_parser(t, [](nb::handle d) -> nb::object {
        return checked(PyNumber_FloorDivide(d.attr("microsecond").ptr(), nb::int_(1000).ptr()));
    });
}

// --- construction ------------------------------------------------------------------------

NVX_DEF(date_row, T::datetime, (year, T::integer), (month, T::integer), (day, T::integer)) {
    nb::object y = whole(year), m = whole(month), d = whole(day);
    return datetime_type()(y, m, d);
}
NVX_DEF(time_row, T::datetime, (hour, T::integer), (minute, T::integer), (second, T::integer)) {
    nb::object h = whole(hour), mi = whole(minute), s = whole(second);
    return datetime_type()(2000, 1, 1, h, mi, s);
}

// A column of whole numbers, element by element as int() takes them: int64 and
// bool columns as they are, float64 cut toward zero, anything else through
// int() of each element. A value beyond int64 is kept as the Python int, for
// the constructor's own error.
struct WholeColumn {
    std::optional<NumericColumn> num;
    nb::object objects;                // a contiguous object array, else invalid
    PyObject* const* slots = nullptr;  // its elements, kept in place by `pin` while int() of one runs
    nb::object pin;
    Py_ssize_t length = 0;
    bool single = false;
    nb::object series;  // the Series it came from, or None

    // The element as an int64, or `big` set to the Python int.
    int64_t at(Py_ssize_t i, nb::object& big) const {
        if (single) i = 0;
        if (num) {
            const std::byte* p = num->data + i * num->stride;
            if (num->kind == Kind::i64) {
                int64_t v;
                std::memcpy(&v, p, sizeof v);
                return v;
            }
            if (num->kind == Kind::b1) return static_cast<int64_t>(*reinterpret_cast<const bool*>(p));
            double v;
            std::memcpy(&v, p, sizeof v);
            if (std::isfinite(v) && std::fabs(v) < 9.2e18) return static_cast<int64_t>(v);
            nb::object f = nb::float_(v);
            return to_int64(whole(f), big);
        }
        return to_int64(whole(nb::borrow(slots[i])), big);  // held: int() may store over its slot
    }
    static int64_t to_int64(nb::object v, nb::object& big) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (x == -1 && PyErr_Occurred()) throw nb::python_error();
        if (overflow) big = std::move(v);
        return x;
    }
};
WholeColumn whole_column(nb::handle col) {
    WholeColumn w;
    // A subclass's rows too keep their labels in the result.
    w.series = is_series(col, false) ? nb::borrow(col) : nb::object(nb::none());
    if (std::optional<NumericColumn> c = numeric_column(col); c && c->kind != Kind::m8) {
        w.length = c->length;
        w.single = c->scalar;
        w.num = std::move(c);
        return w;
    }
    nb::object np = numpy();
    w.objects = np.attr("ascontiguousarray")(col, "dtype"_a = np.attr("object_"));
    w.single = nb::cast<int>(w.objects.attr("ndim")) == 0;
    if (w.single) w.objects = w.objects.attr("reshape")(1);
    w.length = nb::cast<Py_ssize_t>(w.objects.attr("size"));
    auto [address, read_only] = unpack<2>(nb::cast<nb::dict>(w.objects.attr("__array_interface__"))["data"]);
    w.slots = reinterpret_cast<PyObject* const*>(nb::cast<uintptr_t>(address));
    w.pin = pin_buffer(w.objects);
    return w;
}

// DATE and TIME column-wise: each row's fields as the row form converts and
// checks them (the datetime constructor's messages), combined by position; the
// result on the first column's index.
template <bool Time>
nb::object construct_twin(nb::handle engine, nb::handle row_count, nb::handle field1, nb::handle field2,
                          nb::handle field3) {
    nb::object pdx = pdx_of(engine);
    nb::handle given[3] = {field1, field2, field3};
    nb::object cols[3];
    for (size_t i = 0; i < 3; ++i) cols[i] = column(pdx, row_count, "int", given[i]);
    WholeColumn w[3] = {whole_column(cols[0]), whole_column(cols[1]), whole_column(cols[2])};
    Py_ssize_t n = -1;
    nb::object first = nb::none(), name = nb::none();
    for (auto& c : w) {
        if (c.single) continue;
        if (n >= 0 && c.length != n) {
            raise(PyExc_ValueError,
                  "the columns have different lengths: " + std::to_string(n) + " and " + std::to_string(c.length));
        }
        n = c.length;
        if (!c.series.is_none()) {
            if (first.is_none()) {
                first = c.series;
                name = first.attr("name");
            } else if (shared_name(first, c.series).is_none()) {
                name = nb::none();
            }
        }
    }
    if (n < 0) n = nb::cast<Py_ssize_t>(row_count);  // single values only: row_count rows
    const int64_t per_second = text_date_unit();     // the twins' expression: to_datetime of texts
    NewArray out = new_array(datetime_typestr(per_second), n);
    int64_t* o = reinterpret_cast<int64_t*>(out.data);
    nb::object ctor = datetime_type();
    SignalCheck signals;
    for (Py_ssize_t i = 0; i < n; ++i) {
        signals.tick();
        nb::object big[3];
        int64_t v[3];
        for (int j = 0; j < 3; ++j) v[j] = w[j].at(i, big[j]);
        auto value = [&](int j) -> nb::object { return big[j].is_valid() ? big[j] : nb::object(nb::int_(v[j])); };
        auto refuse = [&] {  // the constructor's own error
            if (Time) ctor(2000, 1, 1, value(0), value(1), value(2));
            else ctor(value(0), value(1), value(2));
            raise(PyExc_ValueError, "invalid date or time");  // not reached: the constructor refused
        };
        if (big[0].is_valid() || big[1].is_valid() || big[2].is_valid()) refuse();
        int64_t days, ticks_of_day;
        if (Time) {
            if (v[0] < 0 || v[0] > 23 || v[1] < 0 || v[1] > 59 || v[2] < 0 || v[2] > 59) refuse();
            days = days_from_civil(2000, 1, 1);
            ticks_of_day = (v[0] * 3600 + v[1] * 60 + v[2]) * per_second;
        } else {
            if (v[0] < 1 || v[0] > 9999 || v[1] < 1 || v[1] > 12 || v[2] < 1 ||
                v[2] > month_length(v[0], static_cast<unsigned>(v[1])))
                refuse();
            days = days_from_civil(v[0], static_cast<unsigned>(v[1]), static_cast<unsigned>(v[2]));
            ticks_of_day = 0;
        }
        if (!to_ticks(days, ticks_of_day, o[i], per_second))
            out_of_bounds(days, ticks_of_day / per_second, i, per_second);
    }
    nb::object series = pdx.attr("Series");
    if (first.is_none()) return series(out.array, "index"_a = import_attr("builtins", "range")(0, n));
    return series(out.array, "index"_a = first.attr("index"), "name"_a = name);
}
NVX_DEF(date_twin, "", (engine), (row_count), (year), (month), (day)) {
    return construct_twin<false>(engine, row_count, year, month, day);
}
NVX_DEF(time_twin, "", (engine), (row_count), (hour), (minute), (second)) {
    return construct_twin<true>(engine, row_count, hour, minute, second);
}

// NOW, TODAY: the clock of the global datetime; the twins give its reading as
// one datetime64[us] value.
NVX_DEF(now_row, T::datetime) { return datetime_type().attr("now")(); }
NVX_DEF(today_row, T::datetime) { return datetime_type().attr("today")(); }
NVX_DEF(now_twin, "", (engine), (row_count)) {
    nb::object now = datetime_type().attr("now")();
    return numpy().attr("datetime64")(now, "us");
}

// --- date values -----------------------------------------------------------------------------

constexpr const char* kDefaultFormat = "%Y-%m-%d %H:%M:%S";

// strptime with a format; with the default format a date alone is read too.
// The first error is the one raised when neither reads the text.
nb::object parse_with(nb::handle ctor, nb::handle s, nb::handle format, const char* alternative) {
    try {
        return ctor.attr("strptime")(s, format);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError) || !PyUnicode_Check(format.ptr()) ||
            !nb::str(format).equal(nb::str(kDefaultFormat)))
            throw;
        try {
            return ctor.attr("strptime")(s, alternative);
        } catch (nb::python_error& second) {
            if (!second.matches(PyExc_ValueError)) throw;
        }
        throw;
    }
}

NVX_DEF(datevalue_row, T::integer, (s, T::text), (date_format, T::text, kDefaultFormat)) {
    nb::object ctor = datetime_type();
    nb::object parsed = parse_with(ctor, s, date_format, "%Y-%m-%d");
    nb::object span = checked(PyNumber_Subtract(parsed.ptr(), ctor(1900, 1, 1, 0, 0, 0).ptr()));
    return whole(checked(PyNumber_Add(span.attr("days").ptr(), nb::int_(2).ptr())));
}

// TIMEVALUE: H:M:S or H:M, as seconds / 86400.
NVX_DEF(timevalue_row, T::int_dec, (s, T::text)) {
    nb::object ctor = datetime_type();
    nb::object textual = checked(PyUnicode_Format(nb::str("2000-01-01 %s").ptr(), s.ptr()));
    nb::object parsed;
    try {
        parsed = ctor.attr("strptime")(textual, kDefaultFormat);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        try {
            parsed = ctor.attr("strptime")(textual, "%Y-%m-%d %H:%M");
        } catch (nb::python_error& second) {
            if (!second.matches(PyExc_ValueError)) throw;
            throw e;
        }
    }
    nb::object span = checked(PyNumber_Subtract(parsed.ptr(), ctor(2000, 1, 1, 0, 0, 0).ptr()));
    return checked(PyNumber_TrueDivide(span.attr("seconds").ptr(), nb::int_(86400).ptr()));
}

// --- date arithmetic -----------------------------------------------------------------------

// EDATE_M: a calendar move by int(m) months, the day put on the target month's
// last day when it has fewer, the time of day kept (for every count).
NVX_DEF(edate_m_row, T::datetime, (dt, T::datetime), (m, T::integer)) {
    m = whole(m);
    if (!truthy(checked(PyObject_RichCompare(m.ptr(), nb::int_(0).ptr(), Py_GT)))) {
        nb::object offset = global("pd").attr("offsets").attr("DateOffset")("months"_a = m);
        return checked(PyNumber_Add(dt.ptr(), offset.ptr())).attr("to_pydatetime")();
    }
    nb::object calendar = import_module("calendar");
    nb::object index =
        checked(PyNumber_Add(checked(PyNumber_Subtract(dt.attr("month").ptr(), nb::int_(1).ptr())).ptr(), m.ptr()));
    nb::object twelve = nb::int_(12);
    nb::object year =
        checked(PyNumber_Add(dt.attr("year").ptr(), checked(PyNumber_FloorDivide(index.ptr(), twelve.ptr())).ptr()));
    nb::object month =
        checked(PyNumber_Add(checked(PyNumber_Remainder(index.ptr(), twelve.ptr())).ptr(), nb::int_(1).ptr()));
    nb::object day = dt.attr("day");
    nb::object last = item(calendar.attr("monthrange")(year, month), 1);
    if (truthy(checked(PyObject_RichCompare(day.ptr(), last.ptr(), Py_GT)))) day = last;
    nb::object zero = nb::int_(0);
    return datetime_type()(year, month, day, getattr_or(dt, "hour", zero), getattr_or(dt, "minute", zero),
                           getattr_or(dt, "second", zero), getattr_or(dt, "microsecond", zero),
                           "tzinfo"_a = getattr_or(dt, "tzinfo", nb::none()));
}

// EDATE_Y, EDATE_D: t plus a span, the parsed t when that fails.
template <bool Years>
nb::object shift_row(nb::handle t, nb::handle count) {
    nb::object parser = import_module("dateutil.parser");
    nb::object span_type =
        Years ? import_attr("dateutil.relativedelta", "relativedelta") : import_attr("datetime", "timedelta");
    auto shift = [&](nb::handle start) {
        nb::object span = Years ? span_type("years"_a = count) : span_type("days"_a = count);
        return checked(PyNumber_Add(start.ptr(), span.ptr()));
    };
    try {
        return shift(t);
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
    }
    return shift(parser.attr("parse")(t));
}
NVX_DEF(edate_y_row, T::datetime, (t), (y, T::integer)) { return shift_row<true>(t, y); }
NVX_DEF(edate_d_row, T::datetime, (t), (d, T::integer)) { return shift_row<false>(t, d); }

NVX_DEF(days_row, T::integer, (dt_end, T::datetime), (dt_start, T::datetime)) {
    return checked(PyNumber_Subtract(dt_end.ptr(), dt_start.ptr())).attr("days");
}

enum class Unit { months, years, days };

// A count per row as the row form takes it: int() of months, whole years as
// relativedelta takes them, days with their fraction as timedelta(days=d)
// gives (in microseconds). Python is called only for elements that are not
// plain numbers, or fractional days.
struct Counts {
    Unit unit;
    WholeColumn w;                  // numbers read in place; objects otherwise
    std::optional<int64_t> single;  // a plain value, converted once
    bool out_of_range_single = false;
    nb::object span_type;

    static bool fits(nb::handle v, int64_t& out) {
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (x == -1 && PyErr_Occurred()) throw nb::python_error();
        out = x;
        return !overflow;
    }
    // Months (months, years) or microseconds (days); false beyond int64.
    bool convert(nb::handle v, int64_t& out) const {
        if (unit == Unit::months) return fits(whole(v), out);
        if (unit == Unit::years) {
            int64_t years;
            if (!fits(span_type("years"_a = v).attr("years"), years)) return false;
            return !__builtin_mul_overflow(years, 12, &out);
        }
        nb::object span = span_type("days"_a = v);
        int64_t days, seconds, microseconds, t;
        if (!fits(span.attr("days"), days) || !fits(span.attr("seconds"), seconds) ||
            !fits(span.attr("microseconds"), microseconds) || __builtin_mul_overflow(days, int64_t(86400000000), &t))
            return false;
        return !__builtin_add_overflow(t, seconds * 1000000 + microseconds, &out);
    }
    bool at(Py_ssize_t i, int64_t& out) const {
        if (single) {
            out = *single;
            return !out_of_range_single;
        }
        if (w.single) i = 0;
        if (w.num) {
            const std::byte* p = w.num->data + i * w.num->stride;
            int64_t whole_value;
            if (w.num->kind == Kind::f64) {
                double v;
                std::memcpy(&v, p, sizeof v);
                const bool integral = std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 9.0e15;
                if (unit == Unit::months && std::isfinite(v) && std::fabs(v) < 9.0e15) {
                    whole_value = static_cast<int64_t>(v);
                } else if (!integral) {
                    return convert(nb::float_(v), out);
                } else {
                    whole_value = static_cast<int64_t>(v);
                }
            } else if (w.num->kind == Kind::i64) {
                std::memcpy(&whole_value, p, sizeof whole_value);
            } else {
                whole_value = *reinterpret_cast<const bool*>(p);
            }
            if (unit == Unit::months) out = whole_value;
            else if (unit == Unit::years) return !__builtin_mul_overflow(whole_value, 12, &out);
            else return !__builtin_mul_overflow(whole_value, int64_t(86400000000), &out);
            return true;
        }
        return convert(nb::handle(w.slots[i]), out);
    }
};

// The old column-wise expression: pandas' to_datetime of the dates plus NumPy
// spans, kept for date columns the loops do not read and unequal lengths.
nb::object edate_by_spans(nb::handle col, nb::handle counts, Unit unit) {
    const char* span = unit == Unit::months  ? "timedelta64[M]"
                       : unit == Unit::years ? "timedelta64[Y]"
                                             : "timedelta64[D]";
    nb::object spans = counts.attr("astype")(span);
    return global("pd").attr("to_datetime")(checked(PyNumber_Add(col.ptr(), spans.ptr())));
}

// The time zone of a Series of zoned date-times; nothing for any other value.
nb::object zone_of(nb::handle col) {
    if (!is_series(col)) return nb::object();
    nb::object tz = getattr_or(col.attr("dtype"), "tz", nb::none());
    return tz.is_none() ? nb::object() : tz;
}

// Months and years in a zone whose offset changes: each date through the row
// form, since its wall-clock move decides the offset (and a missing or
// ambiguous local time) as the zone's implementation does.
template <Unit U>
nb::object zoned_by_rows(nb::handle dates, nb::handle zone, nb::handle count, bool one_count) {
    // What tolist() gives is read by position, a count for each date: any
    // iterable (a subclass's tuple), held, and the counts one per date.
    nb::list values = held_items(dates.attr("tolist")());
    const Py_ssize_t n = PyList_GET_SIZE(values.ptr());
    nb::object count_values =
        one_count ? nb::object() : nb::object(held_items(count.attr("tolist")(), n, "the counts for the dates"));
    nb::object nat = import_attr("pandas", "NaT");
    nb::list moved;
    for (Py_ssize_t i = 0; i < n; ++i) {
        check_signals();  // a row form per date
        nb::object v = nb::borrow(PyList_GET_ITEM(values.ptr(), i));
        if (v.is(nat)) {
            moved.append(nat);
            continue;
        }
        nb::object k = one_count ? nb::borrow(count) : nb::borrow(PyList_GET_ITEM(count_values.ptr(), i));
        if (one_count && has_attr(k, "dtype")) k = k.attr("item")();
        moved.append(U == Unit::months ? edate_m_row_body(v, k) : shift_row<true>(v, k));
    }
    nb::object pd = import_module("pandas");
    // in the dates' own unit: to_datetime gives one of its choosing (nanoseconds on pandas 2, which refuse the
    // dates a coarser unit holds)
    nb::object utc = pd.attr("DatetimeTZDtype")(dates.attr("dtype").attr("unit"), "UTC");
    nb::object instants = pd.attr("array")(moved, "dtype"_a = utc).attr("tz_convert")(zone);
    nb::object name = dates.attr("name");
    if (!one_count && is_series(count, false)) name = shared_name(dates, count);
    return pd.attr("Series")(instants, "index"_a = dates.attr("index"), "name"_a = name);
}

// The EDATE twins: the row forms' calendar moves, element by element, by
// position; the result on the dates' index. Zoned dates move as the row forms
// move them: days as elapsed time, months and years on the local wall clock.
// Whether a day count moves some row by a part of `step` microseconds (the column's tick).
static bool moves_finer_than(const Counts& c, Py_ssize_t n, int64_t step) {
    SignalCheck signals;
    for (Py_ssize_t i = 0; i < n; ++i) {
        signals.tick();
        int64_t move;
        if (c.at(i, move) && move % step != 0) return true;
    }
    return false;
}

template <Unit U>
nb::object edate_twin(nb::handle engine, nb::handle row_count, nb::handle start, nb::handle count) {
    nb::object pdx = pdx_of(engine);
    nb::object col = column(pdx, row_count, "datetime64[ns]", start);
    Counts c;
    c.unit = U;
    if (U == Unit::years) c.span_type = import_attr("dateutil.relativedelta", "relativedelta");
    if (U == Unit::days) c.span_type = import_attr("datetime", "timedelta");
    nb::object count_series = nb::none();
    if (!has_attr(count, "dtype")) {
        int64_t v = 0;
        c.out_of_range_single = !c.convert(count, v);
        c.single = v;
    }
    nb::object counts;  // the count column, unless a plain count
    if (!c.single) {
        counts = column(pdx, row_count, "int", count);
        c.w = whole_column(counts);
        count_series = c.w.series;
    }
    auto by_spans = [&] {
        return edate_by_spans(col, counts.is_valid() ? counts : column(pdx, row_count, "int", count), U);
    };
    const bool one_count = c.single || c.w.single;
    nb::object dates = col;
    std::optional<Ticks> in = ticks(dates);
    if (!in) {
        nb::object rows = one_count ? nb::borrow(row_count) : nb::object(nb::int_(c.w.length));
        if (nb::object series =
                date_series(pdx, col, rows, one_count ? nb::handle(nb::none()) : nb::handle(count_series));
            series.is_valid())
            dates = series;
    }
    // Zoned dates: the loop below runs on their UTC ticks (days) or their wall
    // clock (months and years), and the result is placed in the zone again.
    nb::object zone = zone_of(dates);
    if (zone.is_valid()) {
        const Py_ssize_t n = PyObject_Length(dates.ptr());
        if (n < 0) throw nb::python_error();
        if (!one_count && c.w.length != n) return by_spans();
        if (U != Unit::days && nb::getattr(zone, "utcoffset")(nb::none()).is_none())
            return zoned_by_rows<U>(dates, zone, c.single ? nb::handle(count) : nb::handle(counts), one_count);
        nb::object dt = dates.attr("dt");
        in = ticks(U == Unit::days ? dt.attr("tz_convert")("UTC").attr("dt").attr("tz_localize")(nb::none())
                                   : dt.attr("tz_localize")(nb::none()));
    } else if (!in && !dates.is(col)) {
        in = ticks(dates);
    }
    if (!in) return by_spans();
    if (!one_count && c.w.length != in->col.length) return by_spans();
    if (U == Unit::days && in->per_second < 1000000 && moves_finer_than(c, in->col.length, 1000000 / in->per_second)) {
        // a move the column's unit cannot hold (a fraction of its second or millisecond) gives microseconds, as
        // pandas' sum with such a span does, instead of dropping it
        nb::object finer = in->col.series.attr("astype")("datetime64[us]");
        in = ticks(finer);
        if (!in) return by_spans();
    }
    const Py_ssize_t n = in->col.length;
    const int64_t per_second = in->per_second;  // the result keeps the column's unit, as pandas' sum does
    NewArray out = new_array(datetime_typestr(per_second), n);
    int64_t* o = reinterpret_cast<int64_t*>(out.data);
    by_unit(per_second, [&](auto k) -> nb::object {
        constexpr int64_t K = decltype(k)::value;
        constexpr int64_t kTicksPerDay = kDay * K;
        SignalCheck signals;
        for (Py_ssize_t i = 0; i < n; ++i) {
            signals.tick();
            int64_t move;
            const bool fits = c.at(i, move);
            const int64_t t = in->at(i);
            if (t == kNaT) {
                o[i] = kNaT;
                continue;
            }
            const Moment m = split<K>(t);
            const int64_t ticks_of_day = t - m.days * kTicksPerDay;
            if (U == Unit::days) {
                if (!fits) out_of_bounds(i, K);
                const __int128 r =
                    static_cast<__int128>(t) + static_cast<__int128>(move) * K / 1000000;  // move: microseconds
                if (r <= INT64_MIN || r > INT64_MAX) {
                    __int128 days = r / kTicksPerDay;
                    if (r % kTicksPerDay < 0) --days;
                    out_of_bounds(static_cast<int64_t>(days), static_cast<int64_t>((r - days * kTicksPerDay) / K), i,
                                  K);
                }
                o[i] = static_cast<int64_t>(r);
            } else {
                if (!fits || move <= -12000000 || move >= 12000000) out_of_bounds(i, K);
                const Civil civil = civil_from_days(m.days);
                const int64_t index = static_cast<int64_t>(civil.month) - 1 + move;
                const int64_t year = civil.year + floor_div(index, 12);
                const unsigned month = static_cast<unsigned>(floor_mod(index, 12)) + 1;
                const unsigned day = std::min(civil.day, month_length(year, month));
                const int64_t days = days_from_civil(year, month, day);
                if (!to_ticks(days, ticks_of_day, o[i], K)) out_of_bounds(days, m.second_of_day, i, K);
            }
        }
        return nb::object();
    });
    nb::object result = like_input(in->col, std::move(out.array));
    if (!count_series.is_none()) result.attr("name") = shared_name(in->col.series, count_series);
    if (zone.is_valid()) {
        // a fixed offset names every wall time once; elapsed time was counted in UTC
        nb::object dt = result.attr("dt");
        result = U == Unit::days ? dt.attr("tz_localize")("UTC").attr("dt").attr("tz_convert")(zone)
                                 : dt.attr("tz_localize")(zone);
    }
    return result;
}
NVX_DEF(edate_m_twin, "", (engine), (row_count), (dt), (m)) {
    return edate_twin<Unit::months>(engine, row_count, dt, m);
}
NVX_DEF(edate_y_twin, "", (engine), (row_count), (dt), (y)) {
    return edate_twin<Unit::years>(engine, row_count, dt, y);
}
NVX_DEF(edate_d_twin, "", (engine), (row_count), (dt), (d)) { return edate_twin<Unit::days>(engine, row_count, dt, d); }

// DAYS column-wise: whole days of end minus start, rounded down, by position;
// int64, or float64 with NaN where a date is missing.
NVX_DEF(days_twin, "", (engine), (row_count), (dt_end), (dt_start)) {
    nb::object pdx = pdx_of(engine);
    nb::object end = column(pdx, row_count, "datetime64[ns]", dt_end);
    nb::object start = column(pdx, row_count, "datetime64[ns]", dt_start);
    {  // a single NumPy date on the rows of the other argument, when that is a Series: paired by position
        auto beside = [](nb::handle other) { return is_series(other, false) ? other : nb::handle(nb::none()); };
        nb::object end_series = date_series(pdx, end, row_count, beside(start));
        nb::object start_series = date_series(pdx, start, row_count, beside(end));
        if (end_series.is_valid()) end = std::move(end_series);
        if (start_series.is_valid()) start = std::move(start_series);
    }
    auto by_pandas = [&]() -> nb::object {
        return checked(PyNumber_Subtract(end.ptr(), start.ptr())).attr("dt").attr("days");
    };
    // Each date in its own unit: two units meet in the finer one, in 128 bits
    // (pandas casts both to ns, which refuses dates beyond its range).
    std::optional<Ticks> e = ticks(end), s = e ? ticks(start) : std::nullopt;
    if (!e || !s || e->col.length != s->col.length) return by_pandas();
    const Py_ssize_t n = e->col.length;
    bool missing = false, overflow = false;
    NewArray out = new_array("<i8", n);
    int64_t* o = reinterpret_cast<int64_t*>(out.data);
    // Two units: in 128 bits, in the finer unit.
    auto wide_pass = [&] {
        missing = false;
        const int64_t fine = std::max(e->per_second, s->per_second);
        const __int128 scale_e = fine / e->per_second, scale_s = fine / s->per_second,
                       per_day = static_cast<__int128>(kDay) * fine;
        in_chunks(n, [&](Py_ssize_t b, Py_ssize_t f) {
            for (Py_ssize_t i = b; i < f; ++i) {
                const int64_t x = e->at(i), y = s->at(i);
                const bool nat = x == kNaT || y == kNaT;
                missing |= nat;
                if (nat) {
                    o[i] = kNaT;
                    continue;
                }
                const __int128 d = x * scale_e - y * scale_s;
                __int128 q = d / per_day;
                if (d % per_day < 0) --q;
                o[i] = static_cast<int64_t>(q);  // within int64: days between two int64 tick counts
            }
        });
    };
    if (e->per_second != s->per_second) {
        wide_pass();
    } else {
        by_unit(e->per_second, [&](auto per_second) {
            constexpr int64_t ticks_per_day =
                kDay * decltype(per_second)::value;  // a constant: no division instruction
            in_chunks(n, [&](Py_ssize_t b, Py_ssize_t f) {
                for (Py_ssize_t i = b; i < f; ++i) {
                    const int64_t x = e->at(i), y = s->at(i);
                    int64_t d = 0;
                    const bool nat = x == kNaT || y == kNaT;
                    missing |= nat;
                    overflow |= !nat && (__builtin_sub_overflow(x, y, &d) || d == kNaT);
                    o[i] = nat ? kNaT : floor_div(d, ticks_per_day);
                }
            });
            return nb::object();
        });
    }
    if (overflow) return by_pandas();  // pandas' own overflow error
    if (missing) {                     // float64, NaN where a date is missing
        NewArray with_nan = new_array("<f8", n);
        double* w = reinterpret_cast<double*>(with_nan.data);
        in_chunks(n, [&](Py_ssize_t b, Py_ssize_t f) {
            for (Py_ssize_t i = b; i < f; ++i) w[i] = o[i] == kNaT ? NAN : static_cast<double>(o[i]);
        });
        out = std::move(with_nan);
    }
    nb::object result = like_input(e->col, std::move(out.array));
    result.attr("name") = shared_name(e->col.series, s->col.series);
    return result;
}

}  // namespace

void add_datetime(Catalogue& c) {
    c.category("DATETIME");

    c.row("DATE", "Returns the date made of the given year, month and day.", sheet("DATE"),
          {{"!Year", W::integer, ""}, {"!Month", W::integer, ""}, {"!Day", W::integer, ""}}, W::datetime)
        .rowwise(date_row)
        .twin(date_twin);
    c.row("TIME",
          "Returns the given time of day as a date-time dated 2000-01-01, where the spreadsheet gives the time alone.",
          sheet("TIME"), {{"!Hour", W::integer, ""}, {"!Minute", W::integer, ""}, {"!Second", W::integer, ""}},
          W::datetime)
        .rowwise(time_row)
        .twin(time_twin);

    const Entry date{"!Date", W::datetime, "The date of which to find the part."};
    const Entry time{"!Time", W::datetime, "The time value of which to find the part."};
    c.row("YEAR", "Returns the year of a date.", sheet("YEAR"),
          {{"!Date", W::datetime, "The date of which to find the year."}}, W::integer)
        .rowwise(attribute_row<"year">)
        .twin(field_twin<Field::year>);
    c.row("MONTH", "Returns the month of a date, an integer from 1 (January) to 12 (December).", sheet("MONTH"),
          {{"!Date", W::datetime, "The date of which to find the month."}}, W::integer)
        .rowwise(attribute_row<"month">)
        .twin(field_twin<Field::month>);
    c.row("DAY", "Returns the day of the month of a date, an integer from 1 to 31.", sheet("DAY"),
          {{"!Date", W::datetime, "The date of which to find the day."}}, W::integer)
        .rowwise(attribute_row<"day">)
        .twin(field_twin<Field::day>);
    c.row("DAYS_IN_MONTH", "Returns the number of days in the month of a date.", frame("Series.dt.days_in_month"),
          {date}, W::integer)
        .rowwise(days_in_month_row)
        .twin(field_twin<Field::days_in_month>);
    c.row("DAY_OF_YEAR", "Returns the day of the year of a date.", frame("Series.dt.day_of_year"), {date}, W::integer)
        .rowwise(day_of_year_row)
        .twin(field_twin<Field::day_of_year>);
    c.row("DAY_OF_WEEK", "Returns the day of the week of a date, the week running from Monday: Monday=0, Sunday=6.",
          frame("Series.dt.day_of_week"), {date}, W::integer)
        .rowwise(day_of_week_row)
        .twin(field_twin<Field::day_of_week>);
    c.row("WEEK_OF_YEAR", "Returns the week of the year of a date.", frame("Series.dt.isocalendar"), {date}, W::integer)
        .rowwise(week_of_year_row)
        .twin(week_of_year_twin);
    c.row("HOUR", "Returns the hour of a time value.", sheet("HOUR"),
          {{"!Time", W::datetime, "The time value of which to find the hour."}}, W::integer)
        .rowwise(attribute_row<"hour">)
        .twin(field_twin<Field::hour>);
    c.row("MINUTE", "Returns the minutes of a time value.", sheet("MINUTE"),
          {{"!Time", W::datetime, "The time value of which to find the minute."}}, W::integer)
        .rowwise(attribute_row<"minute">)
        .twin(field_twin<Field::minute>);
    c.row("SECOND", "Returns the seconds of a time value.", sheet("SECOND"),
          {{"!Time", W::datetime, "The time value of which to find the second."}}, W::integer)
        .rowwise(attribute_row<"second">)
        .twin(field_twin<Field::second>);
    c.row("IS_LEAP_YEAR", "Returns TRUE when the year of the value is a leap year.", frame("Series.dt.is_leap_year"),
          {time}, W::boolean)
        .rowwise(is_leap_year_row)
        .twin(is_leap_year_twin);
    c.row("MONTH_NAME", "Returns the name of the month of a time value.", frame("Series.dt.month_name"), {time},
          W::text)
        .rowwise(strftime_row<"%B">)
        .twin(name_twin<true>);
    c.row("DAY_NAME", "Returns the name of the day of the week of a time value.", frame("Series.dt.day_name"), {time},
          W::text)
        .rowwise(strftime_row<"%A">)
        .twin(name_twin<false>);
    c.row("MILLISECOND", "Returns the milliseconds of a time value.", sheet("SECOND"),
          {{"!Time", W::datetime, "The time value of which to find the millisecond."}}, W::integer)
        .rowwise(millisecond_row)
        .twin(field_twin<Field::millisecond>);
    c.row("NOW", "Returns the current date and time.", sheet("NOW"), {}, W::datetime).rowwise(now_row).twin(now_twin);
    c.row("TODAY", "Returns the current date and time.", sheet("TODAY"), {}, W::datetime)
        .rowwise(today_row)
        .twin(now_twin);
    c.row("DATEVALUE", "Spreadsheet rule: converts a date held as text into a serial number.", sheet("DATEVALUE"),
          {{"!Date", W::text, ""},
           {"Date Format", W::text,
            "Has no counterpart in the spreadsheet's DATEVALUE. Default format is %Y-%m-%d %H:%M:%S"}},
          W::integer, "DATEVALUE('2000-01-01') = 36526")
        .rowwise(datevalue_row);
    c.row("TIMEVALUE",
          "Spreadsheet rule: returns the time held in a text as a decimal number ranging from 0 (zero) to 0.99988426.",
          sheet("TIMEVALUE"), {{"!Time", W::text, ""}}, W::decimal, "TIMEVALUE('04:30') = 0.1875")
        .rowwise(timevalue_row);

    const Entry start{"!Start Date", W::datetime, ""};
    c.row("EDATE_M", "Returns the date that is the given number of months before or after the start date.",
          sheet("EDATE"),
          {start,
           {"!Month", W::integer,
            "The number of months; a positive value gives a later date, a negative "
            "value an earlier one."}},
          W::datetime)
        .rowwise(edate_m_row)
        .twin(edate_m_twin);
    c.row("EDATE_Y", "Returns the date that is the given number of years before or after the start date.",
          sheet("EDATE"),
          {start,
           {"!Year", W::integer,
            "The number of years; a positive value gives a later date, a negative value "
            "an earlier one."}},
          W::datetime)
        .rowwise(edate_y_row)
        .twin(edate_y_twin);
    c.row("EDATE_D", "Returns the date that is the given number of days before or after the start date.",
          sheet("EDATE"),
          {start,
           {"!Day", W::integer,
            "The number of days; a positive value gives a later date, a negative value "
            "an earlier one."}},
          W::datetime)
        .rowwise(edate_d_row)
        .twin(edate_d_twin);
    const char* between = "The two dates between which you want to know the number of days.";
    c.row("DAYS", "Returns the number of days between two dates.", sheet("DAYS"),
          {{"!End date", W::datetime, between}, {"!Start date", W::datetime, between}}, W::integer)
        .rowwise(days_row)
        .twin(days_twin);
}

}  // namespace nvx::wrangle2
