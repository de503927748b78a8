// What the reading operations share: the class logger, pandas and the
// built-ins as the module reads them, files closed on every path, and the
// native-then-python read_csv.
#pragma once

#include "local_dataset.hpp"

namespace nvx::local_dataset::reads {

inline nb::object pd() { return global("pd"); }
// A built-in (or a module name that replaces it: `open`, as a function of the module finds it).
inline nb::object builtin(const char* name) { return global(name); }
inline nb::object constant(const char* name) { return global("CoreSpec").attr(name); }

// os.path.isfile / os.path.exists / os.stat(path).st_size, through the module's `os`.
bool is_file(nb::handle path);
bool exists(nb::handle path);
nb::object size_of(nb::handle path);

// f(*args, **kwargs)
nb::object call(nb::handle f, nb::handle args, nb::handle kwargs);
// pd.read_csv(path, engine="c", **kwargs); on any ordinary failure once more with engine="python".
nb::object read_csv_c_then_python(nb::handle path, nb::dict kwargs);

// A file object closed when the scope ends (also on an error); close() ends it
// early and lets its error through.
class OpenFile {
public:
    explicit OpenFile(nb::object file) : file_(std::move(file)) {}
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    nb::handle operator->() const { return file_; }
    nb::object attr(const char* name) const { return file_.attr(name); }
    void close();

private:
    nb::object file_;
};

}  // namespace nvx::local_dataset::reads
