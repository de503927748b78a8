// DocStringParser: the docstring grammar of snippets (a summary line, a
// description, ":param name: text" entries and a ":returns: text" entry).
#include "preparation/snippets_assist/snippets_assist.hpp"

namespace nvx::snippets_assist {

// Splits a docstring into summary, description, parameter entries and return text. parse_docstring
// drives the work: it trims the whole text, cuts off the first line as the summary, and cuts the
// rest at the first ":param" or ":returns". The part before that cut is the long description; the
// part after it is searched with the class's regular expressions. Each parameter text goes through
// trim again, which keeps relative indentation, while the return text goes through reindent, which
// does not.
static bool is_empty(nb::handle text) { return !truthy(text); }

// PEP 257's trimming, plus a final LF when the docstring held one.
static nb::object trim(nb::handle /*cls*/, nb::handle docstring) {
    if (!truthy(docstring)) return nb::str("");
    // Tabs are expanded first so that the indentation below can be counted in characters.
    nb::list lines = as_list(docstring.attr("expandtabs")().attr("splitlines")());
    const Py_ssize_t n = nb::len(lines);
    Py_ssize_t indent = PY_SSIZE_T_MAX;  // sys.maxsize
    // The first line is left out of the measurement because it is stripped on its own, and blank
    // lines do not count. Later lines indented by 4 and 6 give an indent of 4, so the second keeps
    // 2 blanks.
    for (Py_ssize_t i = 1; i < n; ++i) {
        nb::object line = lines[i];
        nb::object stripped = line.attr("lstrip")();
        if (truthy(stripped)) indent = std::min(indent, static_cast<Py_ssize_t>(nb::len(line) - nb::len(stripped)));
    }
    std::vector<nb::object> trimmed{item(lines, 0).attr("strip")()};
    // If no later line has text, indent still holds its start value and those lines are dropped
    // altogether.
    if (indent < PY_SSIZE_T_MAX)
        for (Py_ssize_t i = 1; i < n; ++i) trimmed.push_back(slice(lines[i], indent).attr("rstrip")());
    size_t end = trimmed.size(), begin = 0;
    while (end > 0 && is_empty(trimmed[end - 1])) --end;
    while (begin < end && is_empty(trimmed[begin])) ++begin;
    nb::list kept;
    for (size_t i = begin; i < end; ++i) kept.append(trimmed[i]);
    // The empty last element makes the join end in a line break: "A\nB" comes out as "A\nB\n".
    if (contains(docstring, "\n")) kept.append(nb::str(""));
    return nb::str("\n").attr("join")(kept);
}

static nb::object reindent(nb::handle /*cls*/, nb::handle string) {
    nb::list lines;
    for (nb::handle line : string.attr("strip")().attr("split")("\n")) lines.append(line.attr("strip")());
    return nb::str("\n").attr("join")(lines);
}

// text[start:] and text[:stop] for a position given as a Python object.
static nb::object from_position(nb::handle text, nb::handle start, bool tail) {
    nb::object bound = nb::borrow(start);
    nb::object range =
        checked(tail ? PySlice_New(bound.ptr(), nullptr, nullptr) : PySlice_New(nullptr, bound.ptr(), nullptr));
    return checked(PyObject_GetItem(text.ptr(), range.ptr()));
}

static nb::object parse_docstring(nb::handle cls, nb::handle docstring) {
    nb::object short_description = nb::str(""), long_description = nb::str(""), returns = nb::str("");
    nb::list params;
    // Captures by reference, so each return below gives a dict of whatever has been filled in by
    // then.
    auto result = [&] {
        nb::dict d;
        d["short_description"] = short_description;
        d["long_description"] = long_description;
        d["params"] = params;
        d["returns"] = returns;
        return d;
    };
    if (!truthy(docstring)) return result();
    // Dropping leading line breaks makes the first written line number 0 for trim, which strips it
    // without measuring its indentation.
    nb::object text = cls.attr("trim")(docstring.attr("lstrip")("\n"));
    nb::list parts = as_list(text.attr("split")("\n", 1));
    short_description = item(parts, 0);
    if (nb::len(parts) < 2) return result();

    long_description = item(parts, 1).attr("strip")();
    nb::object section = nb::none();
    nb::object start = cls.attr("PARAM_OR_RETURNS_REGEX").attr("search")(long_description);
    if (!start.is_none()) {
        nb::object at = start.attr("start")();
        // The position refers to the description before it is shortened, so the section must be
        // cut out first.
        section = from_position(long_description, at, true).attr("strip")();
        long_description = from_position(long_description, at, false).attr("rstrip")();
    }
    if (!section.is_none() && truthy(section)) {
        // An entry's text runs up to the next ":param", ":return" or ":raises", or to the end. In
        // ":param n: rows\n:returns: x" the name is "n" and the raw text "rows\n"; trim keeps that
        // final line break.
        for (nb::handle match : cls.attr("PARAM_REGEX").attr("finditer")(section)) {
            nb::dict entry;
            entry["name"] = match.attr("group")("name");
            entry["doc"] = cls.attr("trim")(match.attr("group")("doc"));
            params.append(entry);
        }
        nb::object found = cls.attr("RETURNS_REGEX").attr("search")(section);
        if (!found.is_none()) returns = cls.attr("reindent")(found.attr("group")("doc"));
    }
    return result();
}

void define_docstring(nb::module_& m) {
    nb::object re = global("re");
    nb::object compile = re.attr("compile");
    nb::object dotall = re.attr("DOTALL");
    ClassBuilder parser(m, "DocStringParser", nb::tuple(), nb::handle(),
                        "Reads a snippet function's docstring: its short and long description, the \":param name:\"\n"
                        "entries and the \":returns:\" text.");
    // The patterns are class attributes because parse_docstring reads them through cls. DOTALL
    // lets the two text patterns run across line breaks; the first one only finds a position and
    // has no need of it.
    parser.attr("PARAM_OR_RETURNS_REGEX", compile(":(?:param|returns)"))
        .attr("RETURNS_REGEX", compile(":returns: (?P<doc>.*)", dotall))
        .attr("PARAM_REGEX",
              compile(R"(:param (?P<name>\w+): (?P<doc>.*?)(?:(?=:param)|(?=:return)|(?=:raises)|\Z))", dotall))
        .classmethod("trim", &trim, "docstring"_a.none(),
                     "Give the docstring without its common indentation and its blank first and last lines (PEP 257).")
        .classmethod("reindent", &reindent, "string"_a.none(),
                     "Give the text with every line stripped of leading and trailing white space.")
        .classmethod("parse_docstring", &parse_docstring, "docstring"_a.none(),
                     "Give the docstring parsed: a dict of \"short_description\", \"long_description\", \"params\"\n"
                     "(a list of {\"name\", \"doc\"}) and \"returns\"; empty texts and list for None or \"\".");
}

}  // namespace nvx::snippets_assist
