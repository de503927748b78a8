// Jupyter Lab and VS Code on the worker, opened in the user's browser through the TCP bridges.
#include "worker_hub.hpp"

namespace nvx::worker_hub {

nb::object open_notebook(const Args&) { raise(PyExc_NotImplementedError, "Worker.open_notebook"); }
nb::object open_vscode(const Args&) { raise(PyExc_NotImplementedError, "Worker.open_vscode"); }

}  // namespace nvx::worker_hub
