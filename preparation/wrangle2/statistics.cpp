// The "STATISTICS" rows of the catalogue, each followed by its function.
#include "preparation/wrangle2/wrangle2.hpp"

#include <string>

namespace nvx::wrangle2 {

namespace {

const Entry value{"*Value", W::int_dec, ""};
const Entry value_bool{"*Value", W::int_dec_bool, ""};
const Entry value1{"!Value 1", W::int_dec, ""};
const Entry value2{"Value 2", W::int_dec, ""};
const Entry k_integer_largest{"!K", W::integer, "The position, counted from the largest value, of the value to return."};
const Entry k_integer_smallest{"!K", W::integer,
                               "The position, counted from the smallest value, of the value to return."};
const Entry k_inclusive{"!K", W::decimal, "The percentile value in the range 0..1, inclusive."};
const Entry k_plain{"!K", W::decimal, "The percentile value in the range 0..1"};
const Entry quart{"!Quart", W::integer, "Indicates which value to return. (0, 1, 2, 3, 4)"};
const Entry rank_number{"!Number", W::int_dec, ""};

// The functions with fixed entries that collect all their values say so.
std::string with_note(const char* description) {
    return std::string(description) +
           "\nIMPORTANT NOTE: this function takes a run of values of any length followed by one fixed parameter. "
           "Add as many value columns as you need by typing them; the first two value entries are only placeholders.";
}

}  // namespace

void add_statistics(Catalogue& c) {
    c.category("STATISTICS");

    c.row("MAX", "Returns the largest value in a set of values.", sheet("MAX"), {{"!Value", W::int_dec, ""}},
          W::int_dec);
    c.row("MAXA", "Returns the largest value in a list of arguments; FALSE counts as 0 and TRUE as 1.", sheet("MAXA"),
          {{"*Value", W::int_dec_bool,
            "The first number argument, of those among which you want to find the largest value."}},
          W::decimal);
    c.row("MIN", "Returns the smallest number in a set of values.", sheet("MIN"), {value}, W::int_dec);
    c.row("MINA", "Returns the smallest value in a list of arguments; FALSE counts as 0 and TRUE as 1.", sheet("MINA"),
          {value}, W::decimal);
    std::string large = with_note("Returns the k-th largest value in a data set.");
    c.row("LARGE", large.c_str(), sheet("LARGE"), {value1, value2, k_integer_largest}, W::int_dec);
    std::string small = with_note("Returns the k-th smallest value in a data set.");
    c.row("SMALL", small.c_str(), sheet("SMALL"), {value1, value2, k_integer_smallest}, W::int_dec);
    c.row("PERMUT", "Returns the number of permutations of the chosen size that can be selected from the objects.",
          sheet("PERMUT"),
          {{"!Number", W::integer, "An integer that describes the number of objects."},
           {"!Number chosen", W::integer, "An integer that describes the number of objects in each permutation."}},
          W::integer);
    c.row("PERMUTATIONA",
          "Returns the number of permutations of the chosen size, with repetitions, that can be selected from the "
          "objects.",
          sheet("PERMUTATIONA"),
          {{"!Number", W::integer, "An integer that describes the total number of objects."},
           {"!Number chosen", W::integer, "An integer that describes the number of objects in each permutation."}},
          W::integer);
    c.row("AVERAGE", "Returns the average (arithmetic mean) of the values.", sheet("AVERAGE"), {value}, W::decimal);
    c.row("AVERAGEA", "Returns the average (arithmetic mean) of the values; FALSE counts as 0 and TRUE as 1.",
          sheet("AVERAGEA"), {value_bool}, W::decimal);
    c.row("MODE", "Returns the most frequently occurring value in a set of values.", sheet("MODE"), {value},
          W::int_dec);
    c.row("MODE_SNGL", "Returns the most frequently occurring, or repetitive, value in a set of values.",
          sheet("MODE.SNGL"), {value}, W::int_dec);
    c.row("HARMEAN", "Returns the harmonic mean of the values: the reciprocal of the mean of the reciprocals.",
          sheet("HARMEAN"), {value}, W::int_dec);
    std::string percentile = with_note("Returns the k-th percentile of the values.");
    c.row("PERCENTILE", percentile.c_str(), sheet("PERCENTILE"), {value1, value2, k_inclusive}, W::int_dec);
    std::string percentile_inc =
        with_note("Returns the k-th percentile of the values, where k is in the range 0..1, inclusive.");
    c.row("PERCENTILE_INC", percentile_inc.c_str(), sheet("PERCENTILE.INC"), {value1, value2, k_inclusive},
          W::int_dec);
    std::string percentile_exc =
        with_note("Returns the k-th percentile of the values, where k is in the range 0..1, exclusive.");
    c.row("PERCENTILE_EXC", percentile_exc.c_str(), sheet("PERCENTILE.EXC"), {value1, value2, k_plain}, W::int_dec);
    std::string quartile = with_note("Returns the quartile of a data set.");
    c.row("QUARTILE", quartile.c_str(), sheet("QUARTILE"), {value1, value2, quart}, W::int_dec);
    std::string quartile_inc =
        with_note("Returns the quartile of a data set, based on percentile values from 0..1, inclusive.");
    c.row("QUARTILE_INC", quartile_inc.c_str(), sheet("QUARTILE.INC"), {value1, value2, quart}, W::int_dec);
    std::string quartile_exc =
        with_note("Returns the quartile of a data set, based on percentile values from 0..1, exclusive.");
    c.row("QUARTILE_EXC", quartile_exc.c_str(), sheet("QUARTILE.EXC"), {value1, value2, quart}, W::int_dec);
    c.row("RANK", "Returns the rank of a number in a list of numbers: its position once the list is sorted.",
          sheet("RANK"), {rank_number, value}, W::int_dec);
    c.row("RANK_EQ",
          "Returns the rank of a number in a list of numbers. If more than one value has the same rank, the top rank "
          "of that set of values is returned.",
          sheet("RANK.EQ"), {rank_number, value}, W::int_dec);
    c.row("AVEDEV", "Returns the average of the absolute deviations of the values from their mean.", sheet("AVEDEV"),
          {value}, W::decimal);
    c.row("STDEV",
          "Returns the standard deviation, a measure of how widely the values are dispersed from their mean.",
          sheet("STDEV"), {value}, W::decimal);
    c.row("STDEV_S", "Estimates the standard deviation based on a sample; text is ignored.", sheet("STDEV.S"),
          {value}, W::decimal);
    c.row("STDEVA",
          "Estimates the standard deviation based on a sample; TRUE counts as 1, text and FALSE as 0.",
          sheet("STDEVA"), {value_bool}, W::decimal);
    c.row("STDEVP", "Calculates the standard deviation based on the entire population given.", sheet("STDEVP"),
          {value}, W::decimal);
    c.row("STDEV_P", "Calculates the standard deviation based on the entire population given.", sheet("STDEV.P"),
          {{"*Number", W::int_dec_bool, "The first number argument corresponding to a population."}}, W::decimal);
    c.row("STDEVPA",
          "Calculates the standard deviation based on the entire population; TRUE counts as 1, text and FALSE as 0.",
          sheet("STDEVPA"), {value_bool}, W::decimal);
    c.row("VAR", "Estimates the variance based on a sample.", sheet("VAR"), {value}, W::decimal);
    c.row("VAR_S", "Estimates the variance based on a sample.", sheet("VAR.S"), {value}, W::decimal);
    c.row("VARA", "Estimates the variance based on a sample; TRUE counts as 1, text and FALSE as 0.", sheet("VARA"),
          {value_bool}, W::decimal);
    c.row("VARP", "Calculates the variance based on the entire population.", sheet("VARP"), {value}, W::decimal);
    c.row("VAR_P", "Calculates the variance based on the entire population.", sheet("VAR.P"), {value}, W::decimal);
    c.row("VARPA", "Calculates the variance based on the entire population; TRUE counts as 1, text and FALSE as 0.",
          sheet("VARPA"), {value}, W::decimal);
}

}  // namespace nvx::wrangle2
