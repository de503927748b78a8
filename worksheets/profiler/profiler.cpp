// profiler: Profiler, the HTML data-profile report of a data frame through
// ydata_profiling (loaded at each call, so the module loads without it), with
// one footer style patched, or an HTML error page in the report's place (its
// error name, text and traceback HTML-escaped: they may hold the data's own
// values). The ".html" ending is added first, so an error page never replaces the
// caller's own file. IPython.display shows the link in Jupyter when asked. It prints what it does and
// holds no logger. Tests use the recording stand-in
// tests/worksheets/profiling_stand_in/ydata_profiling.
#include "nvx/nvx.hpp"

namespace nvx::profiler {

namespace {

// A 20 x 20 RGBA PNG: the logo every report shows.
constexpr const char* logo = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAABQAAAAUCAYAAACNiR0NAAAAT0lEQVR42mNgoCeQz3/"
                             "9HxummkFkGUysYUQZSqpheA0l1zCchuJSiA6IMpBYw4g2lBTD8Bk6aiAVI4XqyYYmCZvqWY8mhQNNii+"
                             "aFLCUAABbBMbvVBql5gAAAABJRU5ErkJggg==";

nb::object none() { return nb::none(); }

nb::object slice(nb::handle text, Py_ssize_t from, Py_ssize_t to) {
    return checked(PySequence_GetSlice(text.ptr(), from, to));
}

nb::object report_settings(nb::handle title) {
    nb::dict style;
    style["logo"] = global("Profiler").attr("PROFILE_REPORT_LOGO_B64");
    nb::dict html;
    html["style"] = style;
    nb::dict kwargs;
    kwargs["title"] = title;
    kwargs["dark_mode"] = true;
    kwargs["progress_bar"] = true;
    kwargs["html"] = html;
    return kwargs;
}

nb::object build_report(nb::handle report_class, nb::handle df, nb::handle title) {
    return checked(PyObject_Call(report_class.ptr(), nb::make_tuple(df).ptr(), report_settings(title).ptr()));
}

NVX_DEF(format_report, "", (profile_file_path, "str")) {
    nb::object content = read_text(profile_file_path);
    nb::object patched = content.attr("replace")(".footer-text{", ".footer-text{\n    font-size: 2px;");
    write_text(profile_file_path, patched);
    return none();
}

// The page that takes the report's place; the error's name, text and
// traceback are escaped, since they may hold the data's own values.
nb::str error_page(nb::handle exc, bool compared) {
    nb::object escape = import_attr("html", "escape");
    nb::object traceback = import_attr("norvanecore.core_spec", "Err").attr("get_err_traceback")();
    Text page;
    page << "\n<!DOCTYPE html>\n<html>\n<body style=\"font-family: Arial, Helvetica, sans-serif;\">\n\n"
            "<h3>A profiling error occurred.</h3>\n\n";
    if (compared)
        page << "<p>Please <b>retry without comparing</b> to original dataset since comparing while profiling is an "
                "<b>error-prone</b> operation.</p>";
    page << "\n\n<h4>Error Details</h4>\n\n<p>"
         << escape(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))).attr("__name__")) << ": "
         << escape(str(exc)) << ".</p>\n\n<hr />\n\n<p><small>" << escape(traceback)
         << "</small></p>\n\n</body></html>";
    return page.done();
}

// Parameters: df, df_to_compare, title, file, display_file_link_in_jupyter.
NVX_DEF(profile, "", (df), (df_to_compare, "", nvx::none_value), (title, "str", "Profile"), (file, "str", "profile"),
        (display_file_link_in_jupyter, "bool", true)) {
    bool compared = false;
    try {
        // The name is settled before anything can fail, so an error page never
        // lands on the caller's own file (file="sales.csv").
        if (!truthy(file.attr("endswith")(".html"))) file = file + nb::str(".html");
        nb::object report_class;
        try {
            report_class = import_attr("ydata_profiling", "ProfileReport");
        } catch (nb::python_error& e) {
            rethrow_unless_ordinary(e);
            raise_from(PyExc_OSError, "Profiler is not installed. Please consider using a fresh Worker", e.value());
        }
        nb::object folder = import_attr("os.path", "dirname")(file);
        if (truthy(folder) && !path_exists(folder)) {
            print_line(Stream::out, (Text() << " > " << folder << " doesn't exist, creating").done());
            import_attr("os", "makedirs")(folder);
        }
        if (nb::len(title) > 19) title = slice(title, 0, 12) + nb::str("..") + slice(title, -5, PY_SSIZE_T_MAX);
        nb::object main_report = build_report(report_class, df, title);
        nb::object final_report = main_report;
        if (!df_to_compare.is_none()) {
            compared = true;
            nb::object compare_report = build_report(report_class, df_to_compare, nb::str("Original"));
            final_report = main_report.attr("compare")(compare_report);
        }
        final_report.attr("to_file")(file);
        global("Profiler").attr("_format_report")(file);
        print_line(
            Stream::out,
            (Text() << "\n > Completed profile and saved to: " << file << ". Click the below link to open.\n").done());
        if (truthy(display_file_link_in_jupyter)) {
            or_else_with(
                [&] {
                    nb::object display = import_attr("IPython.display", "display");
                    nb::object link = import_attr("IPython.display", "FileLink");
                    display(link(file));
                },
                [&](nb::python_error& e) {
                    print_line(Stream::out,
                               (Text() << "Could not display link to: " << file << ". Please open file directly.\n"
                                       << e.value())
                                   .done());
                });
        }
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        Handling handling(e);
        write_text(file, error_page(e.value(), compared));
        print_line(Stream::out, (Text() << " > Saved profile error to: " << file).done());
        throw;
    }
    return none();
}

void define(nb::module_& m) {
    ClassStatement c(m, "Profiler", {}, "Writes data profile reports of data frames as HTML files.");
    c.attr("PROFILE_REPORT_LOGO_B64", nb::str(logo))
        .def("_format_report", "format_report"_def, Kind::static_method)
        .def("profile", Kind::static_method,
             "Write the data profile report of ``df`` (compared with ``df_to_compare`` when given), titled\n"
             "``title``, to ``file`` (\".html\" added when missing); in a notebook, show a link to it with\n"
             "``display_file_link_in_jupyter``. On failure an error page is written and the error raised.");
    c.bind();
}

}  // namespace

}  // namespace nvx::profiler

NVX_MODULE(profiler, m) { nvx::profiler::define(m); }
