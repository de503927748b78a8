// The "DATETIME" rows of the catalogue, each followed by its functions.
#include "preparation/wrangle2/wrangle2.hpp"

namespace nvx::wrangle2 {

void add_datetime(Catalogue& c) {
    c.category("DATETIME");

    c.row("DATE", "Returns the date made of the given year, month and day.", sheet("DATE"),
          {{"!Year", W::integer, ""}, {"!Month", W::integer, ""}, {"!Day", W::integer, ""}}, W::datetime);
    c.row("TIME",
          "Returns the given time of day as a date-time dated 2000-01-01, where the spreadsheet gives the time alone.",
          sheet("TIME"), {{"!Hour", W::integer, ""}, {"!Minute", W::integer, ""}, {"!Second", W::integer, ""}},
          W::datetime);

    const Entry date{"!Date", W::datetime, "The date of which to find the part."};
    const Entry time{"!Time", W::datetime, "The time value of which to find the part."};
    c.row("YEAR", "Returns the year of a date.", sheet("YEAR"),
          {{"!Date", W::datetime, "The date of which to find the year."}}, W::integer);
    c.row("MONTH", "Returns the month of a date, an integer from 1 (January) to 12 (December).", sheet("MONTH"),
          {{"!Date", W::datetime, "The date of which to find the month."}}, W::integer);
    c.row("DAY", "Returns the day of the month of a date, an integer from 1 to 31.", sheet("DAY"),
          {{"!Date", W::datetime, "The date of which to find the day."}}, W::integer);
    c.row("DAYS_IN_MONTH", "Returns the number of days in the month of a date.", frame("Series.dt.days_in_month"),
          {date}, W::integer);
    c.row("DAY_OF_YEAR", "Returns the day of the year of a date.", frame("Series.dt.day_of_year"), {date},
          W::integer);
    c.row("DAY_OF_WEEK", "Returns the day of the week of a date, the week running from Monday: Monday=0, Sunday=6.",
          frame("Series.dt.day_of_week"), {date}, W::integer);
    c.row("WEEK_OF_YEAR", "Returns the week of the year of a date.", frame("Series.dt.isocalendar"), {date},
          W::integer);
    c.row("HOUR", "Returns the hour of a time value.", sheet("HOUR"),
          {{"!Time", W::datetime, "The time value of which to find the hour."}}, W::integer);
    c.row("MINUTE", "Returns the minutes of a time value.", sheet("MINUTE"),
          {{"!Time", W::datetime, "The time value of which to find the minute."}}, W::integer);
    c.row("SECOND", "Returns the seconds of a time value.", sheet("SECOND"),
          {{"!Time", W::datetime, "The time value of which to find the second."}}, W::integer);
    c.row("IS_LEAP_YEAR", "Returns TRUE when the year of the value is a leap year.",
          frame("Series.dt.is_leap_year"), {time}, W::boolean);
    c.row("MONTH_NAME", "Returns the name of the month of a time value.", frame("Series.dt.month_name"), {time},
          W::text);
    c.row("DAY_NAME", "Returns the name of the day of the week of a time value.", frame("Series.dt.day_name"),
          {time}, W::text);
    c.row("MILLISECOND", "Returns the milliseconds of a time value.", sheet("SECOND"),
          {{"!Time", W::datetime, "The time value of which to find the millisecond."}}, W::integer);
    c.row("NOW", "Returns the current date and time.", sheet("NOW"), {}, W::datetime);
    c.row("TODAY", "Returns the current date and time.", sheet("TODAY"), {}, W::datetime);
    c.row("DATEVALUE", "Spreadsheet rule: converts a date held as text into a serial number.", sheet("DATEVALUE"),
          {{"!Date", W::text, ""},
           {"Date Format", W::text,
            "Has no counterpart in the spreadsheet's DATEVALUE. Default format is %Y-%m-%d %H:%M:%S"}},
          W::integer, "DATEVALUE('2000-01-01') = 36526");
    c.row("TIMEVALUE",
          "Spreadsheet rule: returns the time held in a text as a decimal number ranging from 0 (zero) to 0.99988426.",
          sheet("TIMEVALUE"), {{"!Time", W::text, ""}}, W::decimal, "TIMEVALUE('04:30') = 0.1875");

    const Entry start{"!Start Date", W::datetime, ""};
    c.row("EDATE_M", "Returns the date that is the given number of months before or after the start date.",
          sheet("EDATE"),
          {start, {"!Month", W::integer, "The number of months; a positive value gives a later date, a negative "
                                         "value an earlier one."}},
          W::datetime);
    c.row("EDATE_Y", "Returns the date that is the given number of years before or after the start date.",
          sheet("EDATE"),
          {start, {"!Year", W::integer, "The number of years; a positive value gives a later date, a negative value "
                                        "an earlier one."}},
          W::datetime);
    c.row("EDATE_D", "Returns the date that is the given number of days before or after the start date.",
          sheet("EDATE"),
          {start, {"!Day", W::integer, "The number of days; a positive value gives a later date, a negative value "
                                       "an earlier one."}},
          W::datetime);
    const char* between = "The two dates between which you want to know the number of days.";
    c.row("DAYS", "Returns the number of days between two dates.", sheet("DAYS"),
          {{"!End date", W::datetime, between}, {"!Start date", W::datetime, between}}, W::integer);
}

}  // namespace nvx::wrangle2
