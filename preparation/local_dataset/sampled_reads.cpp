// Last rows and random rows of a delimited file, read from a few places of it
// instead of parsing it whole. Reads go through Python's text I/O (the codec,
// "replace", universal line ends, byte seeks, reads counted in characters), so
// what is read is exactly what a text file gives. The helpers of reads.hpp
// that every reading operation shares come first.
#include "reads.hpp"

namespace nvx::local_dataset::reads {

bool is_file(nb::handle path) { return truthy(global("os").attr("path").attr("isfile")(path)); }
bool exists(nb::handle path) { return truthy(global("os").attr("path").attr("exists")(path)); }
nb::object size_of(nb::handle path) { return global("os").attr("stat")(path).attr("st_size"); }

nb::object call(nb::handle f, nb::handle args, nb::handle kwargs) {
    return checked(PyObject_Call(f.ptr(), args.ptr(), kwargs.ptr()));
}

nb::object read_csv_c_then_python(nb::handle path, nb::dict kwargs) {
    nb::object read_csv = pd().attr("read_csv");
    nb::tuple args = nb::make_tuple(path);
    nb::dict first;
    first["engine"] = "c";
    first.update(kwargs);
    try {
        return call(read_csv, args, first);
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
    }
    nb::dict second;
    second["engine"] = "python";
    second.update(kwargs);
    return call(pd().attr("read_csv"), args, second);
}

OpenFile::~OpenFile() {
    if (!file_.is_valid()) return;
    // An error is already on its way: a failing close must not replace it, and a
    // destructor cannot pass an interrupt on, so that one is reported as unraisable.
    try {
        file_.attr("close")();
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) e.discard_as_unraisable("closing a local data file");
    }
}

void OpenFile::close() {
    nb::object file = std::move(file_);
    file.attr("close")();
}

}  // namespace nvx::local_dataset::reads

namespace nvx::local_dataset {
namespace {

using namespace reads;

// open(file_name, "r", encoding=encoding, errors="replace"), through the module's `open`.
nb::object open_text(nb::handle file_name, nb::handle encoding) {
    return builtin("open")(file_name, "r", "encoding"_a = encoding, "errors"_a = "replace");
}

bool unknown_estimate(nb::handle estimate) { return estimate.is_none() || estimate.equal(nb::int_(0)); }

// The caller's estimate, else the read statistics' (which may be None), else the value passed.
void ask_statistics(nb::handle self, nb::handle file_name, nb::object& estimate) {
    if (!unknown_estimate(estimate)) return;
    nb::object stats = self.attr("get_file_read_stats")(file_name);
    if (!stats.is_none()) estimate = stats.attr("estimated_rows");
}

nb::object end_offset(const OpenFile& file) {
    file.attr("seek")(0, 2);
    return file.attr("tell")();
}

// (before, line end, after) of the first or last line end; the line end is "" when there is none.
std::array<nb::object, 3> split_first(nb::handle text) { return unpack<3>(text.attr("partition")("\n")); }
std::array<nb::object, 3> split_last(nb::handle text) { return unpack<3>(text.attr("rpartition")("\n")); }
bool found(nb::handle line_end) { return nb::len(line_end) > 0; }

nb::object rows_of(nb::handle df) { return df.attr("shape")[0]; }

}  // namespace

NVX_DEF(_load_bottom, "pd.DataFrame", (self), (file_name, "str"), (encoding, "str"), (samples, "int"),
        (estimated_row_count, "Optional[int]", 0)) {
    nb::object estimate = nb::borrow(estimated_row_count);
    nb::object header, file_data_bottom;
    {
        OpenFile file(open_text(file_name, encoding));
        ask_statistics(self, file_name, estimate);
        header = file.attr("readline")();
        nb::object file_size = end_offset(file);
        if (estimate.is_none()) estimate = nb::int_(100000);
        nb::object bytes_per_row = file_size / estimate;
        nb::object block_size = builtin("round")(nb::float_(1.05) * samples * bytes_per_row);
        nb::object delta = builtin("min")(block_size, file_size);
        file.attr("seek")(file_size - delta);
        file_data_bottom = file.attr("read")(delta);
        file.close();
    }
    nb::object str_io = global("StringIO")();
    str_io.attr("write")(header);
    // Up to the block's first line end it holds a partial line, a line that
    // begins exactly there, or the header again: dropped in each case.
    auto [before, line_end, after] = split_first(file_data_bottom);
    str_io.attr("write")(found(line_end) ? after : before);
    str_io.attr("seek")(0);
    nb::object df = pd().attr("read_table")(str_io, "sep"_a = ",");
    str_io.attr("close")();
    if (rows_of(df) > samples) df = df.attr("tail")(samples).attr("reset_index")("drop"_a = true);
    return df;
}

namespace {

// The sampling path of _load_random; `estimate` keeps the value reached when an error comes.
nb::object random_places(nb::handle self, nb::handle file_name, nb::handle encoding, nb::handle samples,
                         nb::object& estimate) {
    ask_statistics(self, file_name, estimate);
    if (estimate.is_none()) estimate = nb::int_(100000);
    nb::object math = import_module("math");
    nb::object str_io = global("StringIO")();
    {
        OpenFile file(open_text(file_name, encoding));
        nb::object file_size = end_offset(file);
        nb::object bytes_per_row = file_size / estimate;
        nb::object zero = nb::int_(0), one = nb::int_(1), ten = nb::int_(10);
        nb::object chunks = nb::int_(estimate / samples);
        if (chunks.equal(zero)) chunks = one;
        // Each place's stretch spans at least 10 estimated rows, or there is one place.
        while (chunks > one && bytes_per_row * ten > file_size / chunks) {
            chunks = chunks - one;
            check_signals();
        }
        if (chunks * ten > samples) chunks = nb::int_(samples / ten);
        if (chunks.equal(zero)) chunks = one;
        nb::object per_place = samples / chunks;
        nb::object rows_needed_per_chunk = samples < nb::int_(50000)    ? math.attr("ceil")(per_place * nb::float_(1.3))
                                           : samples < nb::int_(100000) ? math.attr("ceil")(per_place * nb::float_(1.2))
                                                                        : nb::int_(per_place * nb::float_(1.05));
        nb::object bytes_to_read_per_chunk = nb::int_(rows_needed_per_chunk * bytes_per_row);
        nb::object bytes_per_chunk = nb::int_(file_size / chunks);
        if (bytes_to_read_per_chunk > bytes_per_chunk) bytes_to_read_per_chunk = bytes_per_chunk;

        nb::object chunk_index = zero;
        nb::object chunk_data;
        while (true) {
            nb::object read_location = chunk_index * bytes_per_chunk;
            if (read_location > file_size) break;
            file.attr("seek")(read_location);
            nb::object bytes_to_read = bytes_to_read_per_chunk;
            if (read_location + bytes_to_read > file_size) bytes_to_read = file_size - read_location;
            chunk_data = file.attr("read")(bytes_to_read);
            // Whole lines only: the first place keeps the header, later places
            // drop the partial line they start in; every place drops its partial last line.
            nb::object piece = chunk_data;
            bool whole_start = chunk_index.equal(zero);
            if (!whole_start) {
                auto [before, line_end, after] = split_first(chunk_data);
                piece = found(line_end) ? after : nb::str("");
            }
            auto [lines, line_end, rest] = split_last(piece);
            if (found(line_end)) {
                str_io.attr("write")(lines);
                str_io.attr("write")(line_end);
            }
            chunk_index = chunk_index + one;
            if (chunk_index.equal(chunks)) break;
            check_signals();
        }
        file.close();
        chunk_data = nb::object();  // released before the parse
    }
    str_io.attr("seek")(0);
    nb::object df = pd().attr("read_table")(str_io, "sep"_a = ",", "on_bad_lines"_a = "skip");
    str_io.attr("close")();
    if (rows_of(df) > samples) df = df.attr("sample")("n"_a = samples).attr("reset_index")("drop"_a = true);
    return df;
}

}  // namespace

NVX_DEF(_load_random, "pd.DataFrame", (self), (file_name, "str"), (encoding, "str"), (samples, "int"),
        (estimated_row_count, "Optional[int]", 0)) {
    nb::object estimate = nb::borrow(estimated_row_count);
    try {
        return random_places(self, file_name, encoding, samples, estimate);
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        {
            Handling handling(e);
            Logger::of(self).warning((Text() << "Could not load " << file_name << " random").done(),
                                     exc_info_handled());
        }
    }
    if (estimate.is_none()) {
        Logger::of(self).warning("estimated_row_count is None");
        estimate = nb::int_(1000);
    }
    nb::object get_every_nth = nb::int_(estimate / samples);
    if (get_every_nth.equal(nb::int_(0))) get_every_nth = nb::int_(1);
    // Keeps the header (row 0) and every get_every_nth-th row after it.
    nb::object row_filter = nb::cpp_function(
        [get_every_nth](nb::handle row) -> bool { return (row % get_every_nth).not_equal(nb::int_(0)); });
    nb::dict kwargs;
    kwargs["skiprows"] = row_filter;
    kwargs["encoding"] = encoding;
    kwargs["on_bad_lines"] = "skip";
    return read_csv_c_then_python(file_name, kwargs);
}

}  // namespace nvx::local_dataset
