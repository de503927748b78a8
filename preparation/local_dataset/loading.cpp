// Loading local data files: one delimited file by the sampling method, a folder
// of them file by file, and Excel, JSON and pickle files whole.
#include "reads.hpp"

namespace nvx::local_dataset {
namespace {

using namespace reads;

// sample_size_worker, else sample_size_app, else the application's default.
nb::object sample_size_of(nb::handle settings) {
    nb::object size = settings.attr("sample_size_worker");
    if (size.is_none()) size = settings.attr("sample_size_app");
    if (size.is_none()) size = constant("SAMPLING_SIZE_DEFAULT_APP");
    return size;
}

bool is(nb::handle method, const char* name) { return method.equal(nb::str(name)); }

[[noreturn]] void unknown_method(nb::handle method) {
    raise_text(PyExc_AttributeError, (Text() << "Unknown sampling method " << method).done());
}

nb::object read_one(nb::handle self, nb::handle file_path, nb::handle settings, nb::handle encoding,
                    nb::handle estimate) {
    return self.attr("_load_csv")("file_path"_a = file_path, "sampling_settings"_a = settings, "encoding"_a = encoding,
                                  "estimated_row_count"_a = estimate);
}

bool is_csv(nb::handle status) { return truthy(status.attr("file_path").attr("endswith")(".csv")); }

nb::object join(nb::handle df_list) { return pd().attr("concat")(df_list, "ignore_index"_a = true); }

}  // namespace

NVX_DEF(load_csv, "pd.DataFrame", (self), (file_path, "str"), (sampling_settings, "SamplingSettings"),
        (encoding, "Optional[str]", nvx::none_value), (estimated_row_count, "Optional[int]", nvx::none_value)) {
    nb::handle settings = sampling_settings;
    nb::handle estimate = estimated_row_count;
    nb::object sample_size = sample_size_of(settings);
    // Before the path is looked at otherwise: a folder is detected by its largest file.
    if (encoding.is_none()) encoding = self.attr("_detect_encoding_from_path")(file_path);
    if (is_file(file_path)) return read_one(self, file_path, settings, encoding, estimate);

    nb::object method = settings.attr("sampling_method");
    check(!method.is_none(), "Auto sampling must be set in advance");
    nb::object file_status_list = self.attr("get_file_status")(file_path, "recursive"_a = true);
    nb::list df_list;
    if (is(method, "ALL") || is(method, "RANDOM")) {
        for (nb::handle status : file_status_list)
            if (is_csv(status)) df_list.append(read_one(self, status.attr("file_path"), settings, encoding, estimate));
        nb::object df = join(df_list);
        if (is(method, "ALL")) return df;
        return df.attr("sample")("n"_a = sample_size, "ignore_index"_a = true);
    }
    bool top = is(method, "TOP");
    if (top || is(method, "BOTTOM")) {
        // Files are read until more rows than the sample size are gathered; the
        // test is "not more", so a file reaching it exactly is followed by one more.
        nb::object order = top ? file_status_list : builtin("reversed")(file_status_list);
        nb::object collected_rows = nb::int_(0);
        for (nb::handle status : order) {
            if (!(collected_rows <= sample_size)) break;
            if (!is_csv(status)) continue;
            nb::object df = read_one(self, status.attr("file_path"), settings, encoding, estimate);
            df_list.append(df);
            collected_rows = collected_rows + df.attr("shape")[0];
        }
        if (top) return join(df_list).attr("head")(sample_size);
        df_list.reverse();
        return join(df_list).attr("tail")(sample_size);
    }
    // An unknown method fails as it does for one file; an empty frame would pass for data.
    Logger::of(self).error("Returning empty dataframe");
    unknown_method(method);
}

NVX_DEF(_load_csv, "pd.DataFrame", (self), (file_path, "str"), (sampling_settings, "SamplingSettings"),
        (encoding, "str"), (estimated_row_count, "Optional[int]")) {
    nb::handle settings = sampling_settings;
    nb::object estimate = nb::borrow(estimated_row_count);
    if (estimate.is_none()) estimate = nb::int_(1000);
    nb::object sample_size = sample_size_of(settings);
    nb::object method = settings.attr("sampling_method");
    check(!method.is_none(), "Auto sampling settings must be decided in advance");
    if (is(method, "ALL")) {
        nb::dict kwargs;
        kwargs["encoding"] = encoding;
        kwargs["on_bad_lines"] = "skip";
        return read_csv_c_then_python(file_path, kwargs);
    }
    if (is(method, "TOP")) {
        nb::dict kwargs;
        kwargs["chunksize"] = sample_size;
        kwargs["encoding"] = encoding;
        kwargs["on_bad_lines"] = "skip";
        // Only opening the reader is retried with the other engine, not taking the rows.
        OpenFile chunk(read_csv_c_then_python(file_path, kwargs));
        nb::object df = pd().attr("DataFrame")(chunk.attr("get_chunk")(sample_size));
        chunk.close();
        return df;
    }
    if (is(method, "BOTTOM")) return self.attr("_load_bottom")(file_path, encoding, sample_size, estimate);
    if (is(method, "RANDOM")) return self.attr("_load_random")(file_path, encoding, sample_size, estimate);
    unknown_method(method);
}

NVX_DEF(load_non_csv, "pd.DataFrame", (file_name, "str")) {
    auto ends = [&](const char* ending) { return truthy(file_name.attr("endswith")(ending)); };
    if (ends(".xlsx")) return pd().attr("read_excel")(file_name);
    if (ends(".json")) return pd().attr("read_json")(file_name);
    if (ends(".pickle")) return pd().attr("read_pickle")(file_name);
    raise_text(PyExc_NotImplementedError, (Text() << "File type not supported yet. " << file_name).done());
}

NVX_DEF(_detect_encoding_from_path, "str", (self), (file_path, "str")) {
    if (is_file(file_path)) return self.attr("_get_file_read_stats")(file_path).attr("encoding");
    nb::object file_status_list = self.attr("get_file_status")(file_path, "recursive"_a = true);
    // The first of the largest files in list order (max keeps the first).
    nb::object by_size = nb::cpp_function([](nb::handle status) -> nb::object { return status.attr("file_size"); });
    nb::object max_file_status = builtin("max")(file_status_list, "key"_a = by_size);
    return self.attr("_get_file_read_stats")(max_file_status.attr("file_path")).attr("encoding");
}

}  // namespace nvx::local_dataset
