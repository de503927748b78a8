// The package's one lock helper: a time-out on every acquisition.
#include "nvx/nvx.hpp"

namespace nvx {

LockGuard::LockGuard(TimedMutex& m, std::string_view what, double timeout_sec) : m_(m) {
    bool got = m_.native().try_lock();
    if (!got) {
        // Wait without the GIL: the holder may need it to finish and release.
        nb::gil_scoped_release nogil;
        got = m_.native().try_lock_for(std::chrono::duration<double>(timeout_sec));
    }
    if (!got) {
        std::string msg = "Could not acquire the lock of ";
        msg += what;
        msg += " within ";
        msg += nvx::utf8(nb::float_(timeout_sec));
        msg += " seconds";
        raise(PyExc_TimeoutError, msg);
    }
}

LockGuard::~LockGuard() { m_.native().unlock(); }

}  // namespace nvx
