// The listing records' printed forms: a record lists itself as one line of
// comma-separated cells under a fixed header, and represents itself one
// "header: value" line per column (`representation` puts the pieces
// together). Shared by every record that lists itself (worker processes,
// workers, sizes, images, connections, add-ons).
#pragma once

#include "nvx/nvx.hpp"

#include <optional>

namespace nvx::listing {

// One cell of a line: the value as read from the record; `replace_commas`
// turns each "," of its text into one blank (each record chooses which).
struct Cell {
    nb::object value;
    bool replace_commas = false;
};

// The record's line: each cell's str() (commas replaced where asked) joined by
// one ",", then every line feed and after that every carriage return of the
// whole line replaced by one blank. Nothing is quoted or trimmed.
inline nb::str line(std::initializer_list<Cell> cells) {
    nb::list texts;
    for (const Cell& cell : cells) {
        nb::object text = str(cell.value);
        if (cell.replace_commas) text = text.attr("replace")(",", " ");
        texts.append(text);
    }
    nb::object joined = nb::str(",").attr("join")(texts);
    return nb::borrow<nb::str>(joined.attr("replace")("\n", " ").attr("replace")("\r", " "));
}

// str's own split: str() of an override's result may be a text subclass whose
// split gives anything, and the pieces are read as a list.
inline nb::list split_at_commas(nb::handle text) {
    PyObject* pieces = PyUnicode_Split(str(text).ptr(), nb::str(",").ptr(), -1);
    if (!pieces) throw nb::python_error();
    return nb::steal<nb::list>(pieces);
}

// The column-by-column representation: header and line split at every ","
// (empty pieces count), one "item: value" line per column joined by line
// feeds. None when the counts differ (a cell still holds a comma).
inline std::optional<nb::str> columns(nb::handle header, nb::handle record_line) {
    nb::list names = split_at_commas(header);
    nb::list values = split_at_commas(record_line);
    if (nb::len(names) != nb::len(values)) return std::nullopt;
    nb::list rows;
    for (size_t i = 0; i < nb::len(names); ++i) {
        nb::object name = names[i], value = values[i];
        rows.append((Text() << name << ": " << value).done());
    }
    return nb::borrow<nb::str>(nb::str("\n").attr("join")(rows));
}

// The warning a record logs on its class logger when its representation falls
// back to the line; `word` names the kind of record.
inline void warn_columns_mismatch(nb::handle logger, const char* word) {
    Logger::object(logger).warning(
        (Text() << "Header items do not match string items for " << word << ". Will return a simpler representation.")
            .done());
}

// The record's whole representation: its columns, or, when a cell still holds
// a comma, the warning on the record's class logger `logger` and the line
// itself. The line and the header come from the record's own __str__ and
// get_csv_header, so an override of either counts; str() holds the line to
// being a text, as it does for the worker processes and workers. With
// `line_anew` the fall-back line is str(self) taken again after the warning
// (the worker processes' form), else the line already split.
inline nb::object representation(nb::handle self, const char* word, bool line_anew = false) {
    nb::str record_line = str(self);
    if (auto rows = columns(self.attr("get_csv_header")(), record_line)) return *rows;
    warn_columns_mismatch(self.attr("logger"), word);
    return line_anew ? str(self) : record_line;
}

}  // namespace nvx::listing
