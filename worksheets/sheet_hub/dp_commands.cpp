// process_dp_commands: the command lines that an imported workbook's edits
// became, read back into data-preparation steps and warnings for the user.
// Every search and cut is Python's own str.find / rfind / slice, so malformed
// lines (a marker missing, -1 from a search) cut exactly as those do.
#include "sheet_hub.hpp"

#include <vector>

namespace nvx::sheet_hub {

namespace {

nb::object find(nb::handle line, const char* marker, nb::handle start) { return line.attr("find")(marker, start); }
nb::object find(nb::handle line, const char* marker) { return line.attr("find")(marker); }

nb::object plus(nb::handle position, long long n) { return position + nb::int_(n); }

// line[begin:end], either bound absent when null.
nb::object cut(nb::handle line, nb::handle begin, nb::handle end = nb::handle()) {
    nb::object s = checked(PySlice_New(begin.ptr(), end.ptr(), nullptr));
    return line[s];
}

nb::object remove_every(nb::handle text, const char* what) { return text.attr("replace")(what, ""); }

bool starts_with(nb::handle line, const char* prefix) { return truthy(line.attr("startswith")(prefix)); }

// The first column reference's name: what stands between "col[" + 4 and the
// next "]"; its end is where later searches start.
std::pair<nb::object, nb::object> first_column(nb::handle line) {
    nb::object begin = plus(find(line, "col["), 4);
    nb::object end = find(line, "]", begin);
    return {cut(line, begin, end), end};
}

struct Reader {
    nb::object step_cls = global("Step");
    nb::object step_type = global("StepType");
    nb::object param = global("StepParam");
    nb::list steps;
    Text messages;

    void add(const char* type, std::initializer_list<std::pair<const char*, nb::object>> params) {
        nb::dict d;
        for (auto& [key, value] : params) d[param.attr(key)] = value;
        steps.append(step_cls(step_type.attr(type), d));
    }

    void rename(nb::handle line) {
        auto [from, from_end] = first_column(line);
        nb::object to_begin = plus(find(line, "col[", from_end), 4);
        nb::object to_end = find(line, "]", to_begin);
        add("RENAME_COLUMN", {{"FROM_COLUMN_NAME", from}, {"TO_COLUMN_NAME", cut(line, to_begin, to_end)}});
    }

    void formula(nb::handle line) {
        auto [name, name_end] = first_column(line);
        nb::object formula_begin = plus(find(line, "=", name_end), 1);
        add("RUN_FORMULA",
            {{"NEW_COLUMN_NAME", name}, {"FORMULA_EXPRESSION", cut(line, formula_begin).attr("lstrip")()}});
    }

    void filter(nb::handle line) {
        nb::object expression = cut(remove_every(line, "Filter("), nb::none(), nb::int_(-1));
        add("RUN_FILTER", {{"FILTER_EXPRESSION", expression}});
    }

    void update(nb::handle line, nb::handle number) {
        auto [column, column_end] = first_column(line);
        Py_ssize_t quotes = nb::cast<Py_ssize_t>(line.attr("count")("\""));
        if (quotes >= 5) {
            messages << "Could not process no " << number << ": " << line << "\n"
                     << "  Too many \" characters. Max 4 is supported\n";
            return;
        }
        // From the second double quote, so a quoted old value may hold " to ";
        // with one quote alone there is no second, and the search starts where
        // it does without quotes: at the end of the column reference.
        nb::object search_from = column_end;
        if (quotes >= 2) search_from = find(line, "\"", plus(find(line, "\""), 1));
        nb::object to_position = find(line, " to ", search_from);
        nb::object close_bracket = line.attr("rfind")(")");
        nb::object old_value = remove_every(cut(line, plus(column_end, 1), to_position).attr("strip")(), "\"");
        nb::object new_value = remove_every(cut(line, plus(to_position, 4), close_bracket).attr("strip")(), "\"");
        add("UPDATE_VALUES", {{"COLUMN_NAME", column}, {"OLD_VALUE", old_value}, {"NEW_VALUE", new_value}});
    }

    void reorder(nb::handle line) {
        nb::object order = remove_every(remove_every(line, "Reorder_Columns("), ")");
        messages << "Reordering of columns as the below will be ignored:\n" << order << "\n";
    }

    nb::object deleted_column(nb::handle line, const char* opening) {
        nb::object name = remove_every(remove_every(line, opening), "])");
        nb::list columns;
        columns.append(name);
        add("DELETE_COLUMNS", {{"COLUMN_LIST", columns}});
        return name;
    }

    void read(nb::handle line, nb::handle number) {
        if (!truthy(line) || starts_with(line, "#") || starts_with(line, "Input_Columns")) return;
        if (starts_with(line, "Rename_Column")) return rename(line);
        if (starts_with(line, "col[")) return formula(line);
        if (starts_with(line, "Filter")) return filter(line);
        if (starts_with(line, "Update")) return update(line, number);
        if (starts_with(line, "Reorder_Columns")) return reorder(line);
        if (starts_with(line, "Drop_Column")) {
            deleted_column(line, "Drop_Column(col[");
            return;
        }
        if (starts_with(line, "Hide_Column")) {
            nb::object name = deleted_column(line, "Hide_Column(col[");
            messages << "Deleting hidden column '" << name << "'. Remove this step if column is needed.\n";
            return;
        }
        messages << "Could not process line " << number << ": " << line << "\n";
    }
};

// Step 1 on the text's own code units: physical lines end at Python's line
// boundaries (str.splitlines, CR LF as one), each is stripped as str.strip
// does, and a line that begins with a space or a tab continues the logical
// line before it. The stripped physical lines hold no boundary, so the
// logical lines come out whole, without the joined text being split again.
template <class C>
nb::list logical_lines(const C* text, Py_ssize_t n) {
    nb::list lines;
    std::vector<C> current;
    bool has_current = false;
    SignalCheck signals;
    auto flush = [&] {
        lines.append(checked(PyUnicode_FromKindAndData(sizeof(C), current.data(), Py_ssize_t(current.size()))));
        current.clear();
    };
    for (Py_ssize_t start = 0; start < n;) {
        signals.tick();
        Py_ssize_t end = start;
        while (end < n && !Py_UNICODE_ISLINEBREAK(text[end])) ++end;
        const bool continues = text[start] == ' ' || text[start] == '\t';
        if (has_current && !continues) flush();
        Py_ssize_t first = start, last = end;
        while (first < last && Py_UNICODE_ISSPACE(text[first])) ++first;
        while (last > first && Py_UNICODE_ISSPACE(text[last - 1])) --last;
        current.insert(current.end(), text + first, text + last);
        has_current = true;
        start = end;
        if (start < n) start += (text[start] == '\r' && start + 1 < n && text[start + 1] == '\n') ? 2 : 1;
    }
    if (has_current) flush();
    return lines;
}

// The same step through Python's own calls, for a text that is not exactly a
// str (a subclass may change its methods; anything else fails as they do).
nb::object logical_lines(nb::handle dp_content) {
    nb::list pieces;
    nb::str line_feed("\n");
    for (nb::handle physical : dp_content.attr("splitlines")()) {
        check_signals();
        if (nb::len(pieces) > 0 && (starts_with(physical, " ") || starts_with(physical, "\t"))) pieces.attr("pop")();
        pieces.append(physical.attr("strip")());
        pieces.append(line_feed);
    }
    return nb::str("").attr("join")(pieces).attr("splitlines")();
}

}  // namespace

NVX_DEF(process_dp_commands, "Tuple[List[Step], str]", (dp_content, "str")) {
    // An indented physical line continues the one before: the line feed that
    // ended that one goes, and nothing is put at the seam.
    nb::object logical;
    if (PyUnicode_CheckExact(dp_content.ptr())) {
        PyObject* text = dp_content.ptr();
        const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
        switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: logical = logical_lines(PyUnicode_1BYTE_DATA(text), n); break;
        case PyUnicode_2BYTE_KIND: logical = logical_lines(PyUnicode_2BYTE_DATA(text), n); break;
        default: logical = logical_lines(PyUnicode_4BYTE_DATA(text), n); break;
        }
    } else {
        logical = logical_lines(dp_content);
    }
    Reader reader;
    long long number = 0;
    for (nb::handle line : logical) {
        check_signals();
        ++number;
        reader.read(line.attr("strip")(), nb::int_(number));
    }
    return nb::make_tuple(reader.steps, reader.messages.done());
}

}  // namespace nvx::sheet_hub
