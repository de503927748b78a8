// The "TEXT" rows of the catalogue, each followed by its functions.
#include "preparation/wrangle2/wrangle2.hpp"

namespace nvx::wrangle2 {

namespace {

const Entry text_entry{"!Text", W::text, "The text."};
const Entry value_entry{"!Value", W::any, "The value to test."};

const char* const kPlaceholderText = "The texts to join.";

}  // namespace

void add_text(Catalogue& c) {
    c.category("TEXT");

    c.row("LEFT", "Returns the first character or characters of a text, as many as you specify.", sheet("LEFT"),
          {{"!Text", W::text, "The text that contains the characters you want to extract."},
           {"Num Chars", W::integer, "The number of characters you want LEFT to extract. Default is 1"}},
          W::text);
    c.row("RIGHT", "Returns the last character or characters of a text, as many as you specify.", sheet("RIGHT"),
          {{"!Text", W::text, "The text that contains the characters you want to extract."},
           {"Num_chars", W::integer, "The number of characters you want RIGHT to extract. Default is 1"}},
          W::text);
    c.row("MID", "Returns a specific number of characters from a text, starting at the position you specify.",
          sheet("MID"),
          {{"!Text", W::text, "The text containing the characters you want to extract."},
           {"!Start", W::integer, "The position of the first character you want to extract."},
           {"!How Many", W::integer, "The number of characters you want to extract."}},
          W::text);
    c.row("LEN", "Returns the number of characters in a text.", sheet("LEN"),
          {{"!Text", W::text, "The text whose length you want to find."}}, W::integer);
    c.row("TRIM", "Removes all spaces from a text except for single spaces between words.", sheet("TRIM"),
          {{"!Text", W::text, "The text from which you want spaces removed."}}, W::text);
    c.row("CLEAN", "Removes all nonprintable characters from a text.", sheet("CLEAN"),
          {{"!Text", W::text, "The text from which you want to remove nonprintable characters."}}, W::text);
    c.row("PROPER",
          "Capitalizes the first letter of a text and any other letters that follow a character other than a letter; "
          "all other letters become lower case.",
          sheet("PROPER"), {{"!Text", W::text, "The text you want partially capitalized."}}, W::text);
    c.row("TITLE", "Converts the first character of each word to upper case and the remaining characters to lower case.",
          frame("Series.str.title"), {text_entry}, W::text);
    c.row("CASEFOLD", "Returns a casefolded copy of the text, for caseless matching.", frame("Series.str.casefold"),
          {text_entry}, W::text);
    c.row("SWAPCASE", "Converts upper case characters to lower case and lower case characters to upper case.",
          frame("Series.str.swapcase"), {text_entry}, W::text);
    c.row("ISALNUM", "Checks whether all characters of the text are alphanumeric.", frame("Series.str.isalnum"),
          {text_entry}, W::boolean);
    c.row("ISALPHA", "Checks whether all characters of the text are alphabetic.", frame("Series.str.isalpha"),
          {text_entry}, W::boolean,
          "This function is used to check if the argument includes only alphabet characters");
    c.row("ISDIGIT", "Checks whether all characters of the text are digits.", frame("Series.str.isdigit"),
          {text_entry}, W::boolean);
    c.row("ISSPACE", "Checks whether all characters of the text are whitespace.", frame("Series.str.isspace"),
          {text_entry}, W::boolean);
    c.row("ISLOWER", "Checks whether all cased characters of the text are lower case; false if any is upper case.",
          frame("Series.str.islower"), {text_entry}, W::boolean);
    c.row("ISUPPER", "Checks whether all characters of the text are upper case.", frame("Series.str.isupper"),
          {text_entry}, W::boolean);
    c.row("ISTITLE", "Checks whether every word of the text starts upper case and goes on lower case.",
          frame("Series.str.istitle"), {text_entry}, W::boolean);
    c.row("ISNUMERIC", "Checks whether all characters of the text are numeric.", frame("Series.str.isnumeric"),
          {text_entry}, W::boolean);
    c.row("ISDECIMAL", "Checks whether all characters of the text are decimal.", frame("Series.str.isdecimal"),
          {text_entry}, W::boolean);
    c.row("FIND",
          "Spreadsheet rule: returns the position at which one text starts inside another, counted from 1; "
          "case-sensitive.",
          sheet("FIND"),
          {{"!To Find", W::text, "The text you want to find (Cannot be a column)."},
           {"!Within", W::text, "The text containing the text you want to find."},
           {"Start Num", W::integer,
            "The character at which to start the search. The first character in within is character number 1, "
            "and not 0. Default is 1"}},
          W::integer);
    c.row("FIND2",
          "Host-language rule: returns the index at which one text starts inside another, counted from 0; "
          "case-sensitive.",
          no_link,
          {{"!Find", W::text, "The text you want to find (Cannot be a column)."},
           {"!Within", W::text, "The text containing the text you want to find."},
           {"Start Pos", W::integer,
            "The index at which to start the search. The first character in within is character 0. Default is 0"},
           {"End Pos", W::integer, "The index at which to end the search. Default is None"}},
          W::integer);
    c.row("SEARCH",
          "Spreadsheet rule: returns the position at which one text starts inside another, counted from 1; "
          "case-insensitive.",
          sheet("SEARCH"),
          {{"!To Find", W::text, "The text you want to find (Cannot be a column)."},
           {"!Within", W::text, "The text in which you want to search."},
           {"Start Num", W::integer, "The character at which to start the search. Starts at 1 and not 0"}},
          W::integer);
    c.row("SEARCH2",
          "Host-language rule: returns the index at which one text starts inside another, counted from 0; "
          "case-insensitive.",
          no_link,
          {{"!Find", W::text, "The text you want to find (Cannot be a column)."},
           {"!Within", W::text, "The text in which you want to search."},
           {"Start Pos", W::integer, "The index at which to start the search. Starts at 0"},
           {"End Pos", W::integer, "The index at which to end the search. Default is None"}},
          W::integer);
    c.row("EXACT", "Compares two texts and returns TRUE if they are exactly the same, letter case included.",
          sheet("EXACT"),
          {{"!Text 1", W::text, "The first text."}, {"!Text 2", W::text, "The second text."}}, W::boolean);
    c.row("T", "Returns the value if it is a text, otherwise an empty text.", sheet("T"),
          {{"!Text", W::text, "The value you want to test."}}, W::text);
    c.row("UPPER", "Converts a text to upper case.", sheet("UPPER"),
          {{"!Text", W::text, "The text you want converted to upper case."}}, W::text);
    c.row("LOWER", "Converts all upper-case letters in a text to lower case.", sheet("LOWER"),
          {{"!Text", W::text, "The text you want to convert to lower case."}}, W::text);
    c.row("REPT", "Repeats a text a given number of times.", sheet("REPT"),
          {{"!Text", W::text, "The text you want to repeat."},
           {"!Number", W::integer, "The number of times to repeat the text. A positive number"}},
          W::text);
    c.row("TEXTJOIN",
          "Spreadsheet rule: combines the texts with the delimiter between each of them. An empty delimiter "
          "simply concatenates the texts.",
          sheet("TEXTJOIN"),
          {{"!Delimiter", W::text, "The text placed between the texts."}, {"*Text", W::text, kPlaceholderText}},
          W::text);
    c.row("TEXTJOIN2",
          "Host-language rule: concatenates all values; any delimiters are given among the values.", no_link,
          {{"*Text", W::text, "The values to concatenate."}}, W::text);

    c.row("TEXTCONCAT",
          "Joins texts, column values or typed-in ones, delimiters included, into one text.", no_link,
          {{"*Text", W::text, "The values to join."}}, W::text);
    c.row("REPLACE",
          "Spreadsheet rule: replaces part of a text, chosen by position and number of characters, with a new text. "
          "To replace one text by another, use REPLACE2.",
          sheet("REPLACE"),
          {{"!Text", W::text, "The text in which you want to replace some characters."},
           {"!Start Num", W::integer, "The position of the first character to replace."},
           {"!Num Chars", W::integer, "The number of characters to replace."},
           {"!New Text", W::text, "The text that replaces the characters."}},
          W::text);
    c.row("REPLACE2", "Host-language rule: puts a new text in place of every occurrence of a given text.", no_link,
          {{"!Text", W::text, "The text in which to replace."},
           {"!Old Text", W::text, "The text to replace. Cannot be a column"},
           {"!New Text", W::text, "The replacement text. Cannot be a column"}},
          W::text);
    c.row("TEXT", "Formats a value as text. The spreadsheet's optional format argument is ignored.", sheet("TEXT"),
          {{"!Value", W::any, "The value to convert to text."}}, W::text);
    c.row("STR", "Host-language rule: converts the value to text.", no_link,
          {{"!Value", W::any, "The value to convert to text."}}, W::text);
    c.row("SUBSTITUTE",
          "Spreadsheet rule: replaces old text by new text, every occurrence or only the occurrence chosen by "
          "instance number. Where no instance number is needed, use SUBSTITUTE2 for faster operation.",
          sheet("SUBSTITUTE"),
          {{"!Text", W::text, "The text in which you want to substitute."},
           {"!Old Text", W::text, "The text you want to replace."},
           {"!New Text", W::text, "The text you want to put in place of the old text."},
           {"Instance Num", W::integer, "Which occurrence of the old text to replace; every occurrence if omitted."}},
          W::text);
    c.row("SUBSTITUTE2", "Host-language rule: replaces old text by new text, much like REPLACE2.", no_link,
          {{"!Text", W::text, "The text in which you want to substitute."},
           {"!Old Text", W::text, "The text you want to replace. Cannot be a column"},
           {"!New Text", W::text, "The text you want to put in place of the old text. Cannot be a column"}},
          W::text);
    c.row("CHAR", "Returns the character specified by a code number.", sheet("CHAR"),
          {{"!Number", W::integer, "A number between 1 and 255 specifying which character you want."}}, W::text);
    c.row("CODE", "Returns a numeric code for the first character in a text.", sheet("CODE"),
          {{"Text", W::text, "The text for which you want the code of the first character."}}, W::integer);
    c.row("UNICHAR", "Returns the Unicode character that is referenced by the given numeric value.", sheet("UNICHAR"),
          {{"!Number", W::integer, "The Unicode number that represents the character."}}, W::text);
    c.row("UNICODE", "Returns the number (code point) that corresponds to the first character of the text.",
          sheet("UNICODE"), {{"!Text", W::text, "The character for which you want the Unicode value."}}, W::integer);

    const Entry width{"!Width", W::integer, "The minimum width of the resulting text."};
    const Entry fillchar{"!Fillchar", W::text, "The character used for filling; default is whitespace"};
    c.row("RJUST", "Pads the text on the left up to a minimum width.", frame("Series.str.rjust"),
          {text_entry, width, fillchar}, W::text);
    c.row("CONTAINS", "Tests whether a pattern or regular expression occurs in the text.",
          frame("Series.str.contains"),
          {text_entry, {"!Pat", W::text, "The character sequence or regular expression. Cannot be a column"}},
          W::boolean);
    c.row("LJUST", "Pads the text on the right up to a minimum width.", frame("Series.str.ljust"),
          {text_entry, width, fillchar}, W::text);
    c.row("ZFILL",
          "Pads the text by prepending \xE2\x80\x98" "0\xE2\x80\x99 characters up to the given width.",
          frame("Series.str.zfill"), {text_entry, width}, W::text,
          "Strings in the Text are padded with \xE2\x80\x98" "0\xE2\x80\x99 characters on the left of the string to "
          "reach a total string length width. Strings in the Text with length greater or equal to width are unchanged.");
    c.row("SLICE", "Returns the part of the text from a start to a stop position, with a step.",
          frame("Series.str.slice"),
          {text_entry, {"!Start", W::integer, "The start position."}, {"!Stop", W::integer, "The stop position."},
           {"!Step", W::integer, "The step size."}},
          W::text);
    c.row("SLICE_REPL", "Replaces the characters between two positions of the text with another text.",
          frame("Series.str.slice_replace"),
          {text_entry, {"!Start", W::integer, "The start position."}, {"!Stop", W::integer, "The stop position."},
           {"!Repl", W::text, "The replacement text. Cannot be a column"}},
          W::text);
    c.row("PAD", "Pads the text up to a minimum width on the chosen side or sides.", frame("Series.str.pad"),
          {text_entry, width, {"!Side", W::text, "The side to pad on: one of left, right, both"}, fillchar}, W::text);
    c.row("COUNTT", "Counts how many times a regular-expression pattern occurs in the text.",
          frame("Series.str.count"),
          {text_entry, {"!CountS", W::text, "The pattern to count. Cannot be a column"}}, W::integer);
    c.row("STARTSWITH", "Tests whether the text begins with a pattern.", frame("Series.str.startswith"),
          {text_entry, {"!Startswith", W::text, "The beginning to test for. Cannot be a column"}}, W::boolean);
    c.row("ENDSWITH", "Tests whether the text ends with a pattern.", frame("Series.str.endswith"),
          {text_entry, {"!Endswith", W::text, "The ending to test for. Cannot be a column"}}, W::boolean);
    c.row("LTRIM", "Strips white space, line breaks included, or the given characters from the left of the text.",
          frame("Series.str.lstrip"),
          {text_entry, {"!To_strip", W::text, "The characters to remove. Cannot be a column"}}, W::text);
    c.row("RTRIM", "Strips white space, line breaks included, or the given characters from the right of the text.",
          frame("Series.str.rstrip"),
          {text_entry, {"!To_strip", W::text, "The characters to remove. Cannot be a column"}}, W::text);
    c.row("CONCAT", "Joins the texts, with neither a delimiter nor an option to skip empty texts.", sheet("CONCAT"),
          {{"*Text", W::text, "The texts to join."}}, W::text);
    c.row("CONCATENATE", "Joins the texts; the same as CONCAT.", sheet("CONCATENATE"),
          {{"*Text", W::text, "The texts to join."}}, W::text);
    c.row("ISTEXT", "Returns TRUE when the value is a text, otherwise FALSE.", kSheetIsFunctions, {value_entry},
          W::boolean);
    c.row("ISNONTEXT", "Returns TRUE when the value is not a text, otherwise FALSE.", kSheetIsFunctions,
          {value_entry}, W::boolean);
    c.row("ISBLANK", "Returns TRUE when the value is blank, otherwise FALSE.", kSheetIsFunctions, {value_entry},
          W::boolean);
    c.row("TYPE", "Returns the type of the value.", sheet("TYPE"), {{"!Value", W::any, "The value to inspect."}},
          W::text);
}

}  // namespace nvx::wrangle2
