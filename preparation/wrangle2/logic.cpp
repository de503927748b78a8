// The "LOGIC" rows of the catalogue, each followed by its functions.
#include "preparation/wrangle2/wrangle2.hpp"

namespace nvx::wrangle2 {

void add_logic(Catalogue& c) {
    c.category("LOGIC");

    c.row("IF", "Returns one value if a logical test is TRUE and another value if it is FALSE.", sheet("IF"),
          {{"!Logic", W::boolean, "The condition you want to test."},
           {"!If True", W::any, "The value returned when the condition is TRUE."},
           {"!If False", W::any, "The value returned when the condition is FALSE."}},
          W::any);
    c.row("AND", "Returns TRUE when all of its conditions are TRUE.", sheet("AND"),
          {{"*Condition", W::boolean, "The conditions you want to test."}}, W::boolean);
    c.row("OR", "Returns TRUE when at least one of its conditions is TRUE.", sheet("OR"),
          {{"*Condition", W::boolean, "The conditions you want to test."}}, W::boolean);
    c.row("ISERR", "Kept for spreadsheet compatibility only, not for direct use: always FALSE.", kSheetIsFunctions,
          {{"*Input", W::any, "Ignored"}}, W::any);
    c.row("ISERROR", "Kept for spreadsheet compatibility only, not for direct use: always FALSE.", kSheetIsFunctions,
          {{"*Input", W::any, "Ignored"}}, W::any);
    c.row("ISLOGICAL", "Returns TRUE when the value is a logical value, FALSE otherwise.", kSheetIsFunctions,
          {{"Value", W::any, "The value you want to test."}}, W::boolean);
    c.row("IS_NTH_ELEMENT", "Returns TRUE at every nth element and FALSE at all the others.", no_link,
          {{"!Col", W::any, "The column."}, {"!Value", W::integer, "The step n."}}, W::boolean);
    c.row("NA", "Always returns None.", sheet("NA"), {}, W::any);
    c.row("IFNA",
          "The spreadsheet-compatible form: returns the fallback value when the value is None, else the value "
          "itself. Unlike the spreadsheet, it tests for None, not for a not-available error.",
          sheet("IFNA"),
          {{"!Value", W::any, "The value to test."},
           {"!Value If None", W::any, "The value returned when the value is None."}},
          W::any);
    c.row("NOT", "Reverses the logic of its argument.", sheet("NOT"),
          {{"!Value", W::boolean, "The value to reverse."}}, W::boolean);
    c.row("TRUE", "Returns the logical value TRUE.", sheet("TRUE"), {}, W::boolean);
    c.row("FALSE", "Returns the logical value FALSE.", sheet("FALSE"), {}, W::boolean);

    const Entry first{"!Value1", W::any, "The first value."};
    const Entry second{"!Value2", W::any, "The second value."};
    c.row("IS_EQUAL", "Returns TRUE when the two values are equal. The operator == does the same.",
          frame("Series.eq"), {first, second}, W::boolean);
    c.row("IS_UNEQUAL", "Returns TRUE when the two values differ. The operator != does the same.",
          frame("Series.ne"), {first, second}, W::boolean);
    c.row("IS_LT_OR_EQ",
          "Returns TRUE when the first value is less than or equal to the second. The operator <= does the same.",
          frame("Series.le"), {first, second}, W::boolean);
    c.row("IS_GT_OR_EQ",
          "Returns TRUE when the first value is greater than or equal to the second. The operator >= does the same.",
          frame("Series.ge"), {first, second}, W::boolean);
    c.row("IS_GREATER_THAN",
          "Returns TRUE when the first value is greater than the second. The operator > does the same.",
          frame("Series.gt"), {first, second}, W::boolean);
    c.row("IS_LESS_THAN", "Returns TRUE when the first value is less than the second. The operator < does the same.",
          frame("Series.lt"), {first, second}, W::boolean);
    c.row("XOR", "Returns the logical exclusive or of all the values. Needs at least 2 parameters", sheet("XOR"),
          {{"*Value", W::boolean, "The conditions you want to test."}}, W::boolean);
}

}  // namespace nvx::wrangle2
