// Prediction through a model-serving API: the frame goes out in chunks of CSV
// rows (compressed when the step names an algorithm), the CSV predictions come
// back and are joined to the frame, or a forecast is appended below it.
#include "preparation/wrangle/wrangle.hpp"
#include "foundation/core_scope/local_dev_host.hpp"
#include "foundation/core_settings/proxy_map.hpp"

namespace nvx::wrangle {

namespace {

nb::object spec(const char* name) { return global("CoreSpec").attr(name); }  // read at call time

// The text becomes part of the format string and the head its one argument, so the text itself
// must hold no percent sign.
void log_debug(const char* text, nb::handle head) {
    Logger::of(global("WrangleC")).debug(std::string(text) + "%s", head);
}

// The chunks by position, as NumPy's array_split cuts rows: the first
// (rows mod count) chunks hold one row more; each keeps its row labels.
nb::list cut_chunks(nb::handle df, Py_ssize_t rows, Py_ssize_t count) {
    nb::list chunks;
    // 10 rows in 3 chunks give base 3 and extra 1, so the sizes are 4, 3 and 3. The count must be
    // at least 1, which the caller sees to.
    Py_ssize_t base = rows / count, extra = rows % count, start = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        Py_ssize_t size = base + (i < extra ? 1 : 0);
        chunks.append(df.attr("iloc")[nb::slice(start, start + size)]);
        start += size;
    }
    return chunks;
}

// Items by position with Python's bounds check (nb::list's own [] has none).
nb::object item(nb::handle sequence, Py_ssize_t i) { return checked(PySequence_GetItem(sequence.ptr(), i)); }
void set_item(nb::handle sequence, Py_ssize_t i, nb::handle value) {
    if (PySequence_SetItem(sequence.ptr(), i, value.ptr()) < 0) throw nb::python_error();
}

// Percent-encoded through and through ("%20" for a blank, "/" too), which every server's decoder reads back.
nb::object quote_value(nb::handle value) { return import_attr("urllib.parse", "quote")(str(value), "safe"_a = ""); }

// The note of a 404 from the local desktop cluster, whose one deployment serves one model.
nb::object status_note(int status, nb::handle url) {
    nb::str host(NVX_LOCAL_DEV_HOST);
    if (status != 404 || !contains(url, host)) return nb::str("");
    return (Text() << "\n\nIMPORTANT NOTE: For local desktop k8s deployments, only one model per model deployment "
                      "works. To test multiple models, please predict using offline files on your computer OR use an "
                      "external DNS with an internet IP address other than 127.0.0.1 (or "
                   << host << ")\n\n")
        .done();
}

// Built once per step and shared by its chunks; only the body differs from one exchange to the
// next.
struct Exchange {
    nb::object url, token, algo;  // algo None: no compression
    nb::object proxies, verify;
};

nb::dict headers_of(const Exchange& x) {
    nb::dict headers;
    // A token that is not text fails here with a TypeError. This runs inside an attempt, so the
    // error comes out only once the attempts are used up.
    headers["authorization"] = nb::str("Bearer ") + x.token;
    headers["content-type"] = "text/csv";
    if (x.algo.is_none()) {
        headers["content-disposition"] = "attachment; filename=data.csv";
    } else {
        headers["content-disposition"] = nb::str("attachment; filename=data.csv.") + x.algo;
        headers["content-encoding"] = x.algo;
    }
    return headers;
}

// One chunk's exchange: at most RETRY_API_FAILURE attempts, one right after the
// other. An ordinary failure inside an attempt counts as a failed attempt, and
// the last one goes on unchanged; interrupts and exit requests stop at once.
std::optional<nb::object> exchange(const Exchange& x, nb::handle body) {
    long attempts = 0;
    // The limit is read again at each test. A limit of 0 or less sends nothing and ends in
    // nullopt, not in an error.
    while (nb::int_(attempts) < spec("RETRY_API_FAILURE")) {
        // Declared outside the try block so that the refusal can still be reported after it; each
        // attempt starts with it empty.
        std::optional<HttpReply> refused;
        try {
            HttpRequest r;
            r.method = "POST";
            r.url = x.url;
            r.headers = headers_of(x);
            r.body = nb::borrow(body);
            r.proxies = x.proxies;
            r.verify = x.verify;
            r.connect_timeout = r.read_timeout = nb::cast<double>(spec("PREDICT_API_REQUEST_TIMEOUT_SEC"));
            HttpReply reply = http_send(r);
            // Only 200 is a success: another 2xx status is retried and finally raised like any
            // refusal.
            if (reply.status() == 200) {
                nb::object content = reply.response().attr("content");
                if (x.algo.is_none()) return content;
                // Still inside the try block, so a reply that cannot be decompressed counts as a
                // failed attempt and the chunk is sent again.
                return global("WrangleC").attr("_decompress_df")(x.algo, content);
            }
            refused = reply;
        } catch (nb::python_error& e) {
            rethrow_unless_ordinary(e);
            ++attempts;
            if (!(nb::int_(attempts) < spec("RETRY_API_FAILURE"))) throw;
            continue;
        }
        ++attempts;
        // With a limit of 3, the third refusal raises, and the message carries that last reply's
        // status and text, not those of the earlier ones.
        if (!(nb::int_(attempts) < spec("RETRY_API_FAILURE"))) {
            int status = refused->status();
            nb::object text = refused->shown_text();
            // A server may answer with a whole error page; the message takes its first 1000
            // characters at most.
            nb::object head = checked(PySequence_GetSlice(text.ptr(), 0, 1000));
            raise_text(PyExc_ConnectionError,
                       (Text() << "Could not predict using API. Status: " << std::to_string(status) << " "
                               << status_note(status, x.url) << " " << head)
                           .done());
        }
    }
    return std::nullopt;
}

// The token goes into a header: one that requests would refuse would be quoted,
// token and all, in the refusal's message.
void check_token(nb::handle token) {
    if (!PyUnicode_Check(token.ptr())) return;  // "Bearer " + token raises Python's own TypeError
    nb::str text = nb::borrow<nb::str>(token);
    if (contains(text, "\r") || contains(text, "\n"))
        raise(PyExc_ValueError, "The prediction API token holds characters that an HTTP header cannot carry");
}

}  // namespace

// The parameters and the engine are checked before the first request. Chunks then go one after the
// other, and an error in one of them drops the predictions gathered so far. The given frame is not
// changed: the result is a new frame numbered from 0, or the frame itself when there was no
// prediction.
nb::object step_predict_with_api(nb::handle df, nb::handle step) {
    auto [proxies, verify] = requests_proxies(global("core_settings_glbl"));

    nb::object url = param<"PREDICT_API_URL">(step);
    // The presence of the horizon parameter alone switches to forecasting, which sends one request
    // without a body and adds rows instead of columns.
    bool time_series = has_param<"MODEL_FORECAST_HORIZON">(step);
    nb::list query;
    if (time_series) query.append((Text() << "fh=" << quote_value(param<"MODEL_FORECAST_HORIZON">(step))).done());
    check_that([&] { return has_param<"PREDICT_API_TOKEN">(step); }, "PREDICT_API_TOKEN must be provided");
    nb::object token = param<"PREDICT_API_TOKEN">(step);
    check_token(token);
    nb::object batch_size = param_or<"PREDICT_API_BATCH_SIZE">(step, spec("PREDICT_API_DEFAULT_BATCH_SIZE"));

    nb::object frame_columns = df.attr("columns").attr("to_list")();
    nb::object listed = param_or<"COLUMN_LIST">(step, nb::none());
    // An empty list counts as no list. The list is a copy, so adding the ground truth column below
    // changes neither the step's own list nor frame_columns, which is compared with it later.
    nb::list columns = truthy(listed) ? nb::list(listed) : nb::list(frame_columns);
    if (has_param<"PREDICT_API_GROUND_TRUTH_COL">(step)) {
        nb::object truth = param<"PREDICT_API_GROUND_TRUTH_COL">(step);
        query.append((Text() << "ground_truth_column=" << quote_value(truth)).done());
        columns.append(truth);
    }
    nb::object new_name = param_or<"NEW_COLUMN_NAME">(step, nb::none());
    nb::object renames = nb::none();
    nb::object model_columns = param_or<"MODEL_COLUMN_LIST">(step, nb::none());
    if (truthy(model_columns)) {
        // The ground truth column is already counted: two listed columns and a ground truth need
        // three model names, the last being the truth's.
        check_that([&] { return nb::len(model_columns) == nb::len(columns); });
        renames = import_attr("builtins", "dict")(import_attr("builtins", "zip")(columns, model_columns));
    }
    // A URL that holds a query already gets the step's parameters after "&".
    if (nb::len(query) > 0) {
        nb::object sep = contains(url, "?") ? nb::str("&") : nb::str("?");
        url = url + sep + nb::str("&").attr("join")(query);
    }

    Eng engine = engine_of(df);
    if (engine != Eng::pandas)
        raise_text(PyExc_NotImplementedError,
                   (Text() << "Prediction through a model API needs a PANDAS data frame, not "
                           << global("WrangleC").attr("get_eng")(df))
                       .done());

    nb::object rows = df.attr("shape")[nb::int_(0)];
    // The batch size sets the number of chunks, not their largest size: 2500 rows at 1000 give 2
    // chunks of 1250. Fewer rows than one batch give 0, raised to 1 below.
    nb::object count = checked(PyNumber_FloorDivide(rows.ptr(), batch_size.ptr()));
    Py_ssize_t chunk_count = std::max<Py_ssize_t>(1, nb::cast<Py_ssize_t>(nb::int_(count)));
    nb::list chunks;
    if (time_series || chunk_count <= 1) chunks.append(df);
    else chunks = cut_chunks(df, nb::cast<Py_ssize_t>(rows), chunk_count);

    nb::object algo = nb::none();
    if (has_param<"COMPRESSION_ALGO">(step)) {
        algo = param<"COMPRESSION_ALGO">(step);
        check_that([&] { return contains(spec("PREDICT_API_COMPRESSION_ALGOS"), algo); },
                   [&] { return (Text() << algo << " compression algorithm is not supported").done(); });
    }

    Exchange x{url, token, algo, proxies, verify};
    nb::object pd = global("pd");
    nb::object wrangle = global("WrangleC");
    nb::object whole = nb::none();
    for (nb::handle chunk : chunks) {
        nb::object sent = nb::borrow(chunk);
        // The comparison minds the order too, so the same names listed in another order are
        // selected again and sent in the listed order.
        if (!frame_columns.equal(columns)) sent = sent[columns];
        if (!renames.is_none()) sent = sent.attr("rename")("columns"_a = renames);
        nb::object body = nb::none();
        if (!time_series) {
            // The row labels stay out, or the model would receive them as one more column.
            body = sent.attr("to_csv")("index"_a = false).attr("encode")("utf-8");
            if (!algo.is_none()) body = wrangle.attr("_compress_df")(algo, body);
        }

        std::optional<nb::object> result = exchange(x, body);
        if (!result) continue;
        nb::object predicted = pd.attr("read_csv")(global("BytesIO")(*result));
        // A forecast is exempt: its rows follow from the horizon, not from the frame.
        if (!time_series)
            check_that([&] { return predicted.attr("shape")[nb::int_(0)].equal(chunk.attr("shape")[nb::int_(0)]); },
                       "Data chunk sent for prediction, and prediction result row count must be the same");
        if (!new_name.is_none()) {
            nb::list names(predicted.attr("columns").attr("to_list")());
            if (time_series) {
                // The date column takes the frame's own name so that the forecast lines up under
                // it when appended. A reply of one column raises an IndexError at the next line.
                set_item(names, 0, item(columns, 0));
                set_item(names, 1, new_name);
            } else {
                set_item(names, 0, new_name);
                // With the new name "churn", a reply of two columns becomes "churn" and
                // "churn_score"; with three or more, only the first is renamed.
                if (nb::len(names) == 2) set_item(names, 1, new_name + nb::str("_score"));
            }
            predicted.attr("columns") = names;
        }
        if (whole.is_none()) {
            whole = predicted.attr("copy")();
        } else {
            nb::list both;
            both.append(whole);
            both.append(predicted);
            // Renumbered as it grows: chunks of 4, 3 and 3 rows end up as 0 to 9, in the order
            // they were sent.
            whole = pd.attr("concat")(both, "axis"_a = 0).attr("reset_index")("drop"_a = true);
        }
    }

    // Reached only when no chunk got an attempt, since a failed exchange raises.
    if (whole.is_none()) {
        Logger::of(wrangle).warning("Prediction result is none");
        return nb::borrow(df);
    }
    log_debug("Prediction head: ", whole.attr("head")());
    int axis = 1;
    if (time_series) {
        // The ground truth column counts here as well, and without a column list every column of
        // the frame does. The test comes after the reply is in.
        Py_ssize_t listed_count = nb::len(columns);
        check(listed_count <= 1, "Time series forecasting prediction only uses date (1) column. " +
                                     std::to_string(listed_count) + " columns were provided.");
        // The first column by position (isetitem: a name may repeat, and no chained-assignment check).
        nb::object dates = whole.attr("iloc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), 0)].attr(
            "astype")("str", "errors"_a = "ignore");
        if (truthy(dates.attr("str").attr("contains")("/").attr("any")())) {
            // "2024-01-01/2024-01-07" becomes "2024-01-07". One slash anywhere splits the whole
            // column, and a value without one turns into a missing date.
            dates = dates.attr("str").attr("split")("/").attr("str")[nb::int_(1)];
            whole.attr("isetitem")(0, dates);
            log_debug("Predicted date column has '/'. Prediction might be a period, taking second part. Updated "
                      "prediction\n:",
                      whole.attr("head")());
        }
        whole.attr("isetitem")(0, pd.attr("to_datetime")(dates, "errors"_a = "raise"));
        axis = 0;
    } else {
        // The test for each chunk cannot notice one that was skipped without an attempt; this
        // total does.
        check_that([&] { return df.attr("shape")[nb::int_(0)].equal(whole.attr("shape")[nb::int_(0)]); },
                   "Data sent for prediction, and prediction result row count must be the same");
    }
    log_debug("Prediction ready to concat: ", whole.attr("head")());
    nb::list both;
    // Joining side by side matches row labels, and the predictions are numbered from 0: a frame
    // labelled 5, 7, 9 would otherwise pair with nothing and gain empty rows.
    both.append(df.attr("reset_index")("drop"_a = true));
    both.append(whole);
    // An appended forecast brings its own numbering: 100 rows and 12 forecast rows become 0 to
    // 111. Frame columns that the forecast lacks are missing values in its rows.
    return pd.attr("concat")(both, "axis"_a = axis).attr("reset_index")("drop"_a = true);
}

}  // namespace nvx::wrangle
