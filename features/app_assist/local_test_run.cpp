// The local test run of a page app on a worker: the entry file of an app
// folder, and the Streamlit page server run from it as a child in a session
// (and process group) of its own, which is always ended as a whole.
#include "app_assist.hpp"

namespace nvx::app_assist {

namespace {

constexpr const char* py_runner = "/home/ubuntu/.venv/norvane_divezarur/bin/python3";
constexpr const char* server_flags = " --browser.gatherUsageStats false --server.headless true --server.runOnSave true"
                                     " --server.address 0.0.0.0 --server.port 8501";

// Paths go into a shell command line: quoted by Python's own rule, which leaves
// a path of ordinary characters as it is.
nb::object shell_quoted(nb::handle text) { return import_attr("shlex", "quote")(text); }

// The child has not ended yet (no exit status when polled): its group is ended.
void end_if_running(nb::handle helper, const nb::object& child) {
    if (!child.is_valid() || !child.attr("poll")().is_none()) return;
    Logger::of(global("apps")).debug("Test app is still running. Forcefully killing the process.");
    helper.attr("kill_app_group")(child.attr("pid"));
}

}  // namespace

NVX_DEF(find_first_py, "", (directory)) {
    nb::object names = import_attr("os", "listdir")(directory);
    nb::list found;
    bool has_home = false;
    for (nb::handle name : names) {
        if (!truthy(name.attr("endswith")(".py"))) continue;
        found.append(name);
        has_home = has_home || equals(name, nb::str("Home.py"));
    }
    if (found.size() == 1) {
        nb::object only = found[0];
        return path_join({directory, only});
    }
    if (found.size() == 0)
        raise_text(PyExc_ValueError, (Text() << "No Python files found in the app directory " << directory
                                             << ". Please add the app entry file, e.g. Home.py")
                                         .done());
    if (has_home) return nb::str("Home.py");
    raise_text(PyExc_ValueError,
               (Text() << "More than one .py file found in the app directory: " << directory
                       << " and none are named Home.py \nPlease only have one .py file, or have at least one "
                          "named the default Home.py")
                   .done());
}

NVX_DEF(test_app, "", (app_dir, "str | None", nvx::none_value), (kill_existing_app, "bool", true)) {
    if (!truthy(global("core_scope_glbl").attr("is_worker")))
        raise(PyExc_OSError,
              "Test App functionality can only run on a Norvane AI Worker. Please start a new Worker, copy your "
              "code and test inside the Worker.");
    nb::str runner(py_runner);
    if (!truthy(import_module("os").attr("path").attr("exists")(runner)))
        raise_text(PyExc_OSError, (Text() << "Please test your code on a Norvane AI Worker with DivEzarur "
                                             "capability. DivEzarur python virtual environment ("
                                          << runner << ") is missing")
                                      .done());
    nb::object os_path = import_module("os").attr("path");
    if (!truthy(app_dir)) app_dir = import_attr("os", "getcwd")();
    // The child runs in the folder, so a relative folder would name the entry
    // file twice over: both are taken from the absolute folder.
    app_dir = os_path.attr("abspath")(app_dir);
    nb::object app_start_py = global("apps").attr("_find_first_py")(app_dir);

    nb::str streamlit_run_command = (Text() << shell_quoted(runner) << " -m streamlit run").done();
    nb::str final_run_command =
        (Text() << streamlit_run_command << " " << shell_quoted(app_start_py) << server_flags).done();
    nb::object app_port = global("CoreSpec").attr("EXT_SVC_DEFAULT_PORTS")[nb::str("streamlit")];

    nb::object helper = global("LocalProcessHelper");
    if (truthy(helper.attr("test_local_http_connection")(app_port))) {
        if (!truthy(kill_existing_app))
            raise(PyExc_RuntimeError,
                  "Test app is already running. Please shut down the running app and try again or set "
                  "kill_existing_app=True to terminate existing process.");
        Logger::of(global("apps"))
            .info("A test app is already running. Will terminate existing processes since "
                  "kill_existing_app=True.");
        helper.attr("kill_apps_run_with_command")("run_command"_a = streamlit_run_command);
    }
    Logger::of(global("apps"))
        .info((Text() << "Starting app: " << app_start_py
                      << "\nTo view the UI:\n- Right click Worker name on Norvane Bench and select DivEzarur "
                         "App.\n- Use VS Code and click on the below url to proxy.")
                  .done());

    nb::object child;
    try {
        try {
            child = import_attr("subprocess", "Popen")(final_run_command, "shell"_a = true, "cwd"_a = app_dir,
                                                       "start_new_session"_a = true);
            child.attr("wait")();
        } catch (nb::python_error& e) {
            // One interrupt stops the app; a second one, while the group ends, is the caller's.
            if (!e.matches(PyExc_KeyboardInterrupt)) throw;
            // Handled as an except block would: a second interrupt names the first as its context.
            Handling handling(e);
            Logger::of(global("apps")).debug("Interrupt received, stopping the test app.");
            if (child.is_valid()) {
                helper.attr("kill_app_group")(child.attr("pid"));
                child.attr("wait")();
            }
        }
    } catch (nb::python_error& e) {
        Handling handling(e);
        end_if_running(helper, child);
        throw;
    } catch (...) {
        end_if_running(helper, child);
        throw;
    }
    end_if_running(helper, child);
    Logger::of(global("apps")).info("Test app stopped.");
    return nb::none();
}

}  // namespace nvx::app_assist
