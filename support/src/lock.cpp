// The package's one lock helper: a time-out on every acquisition.
#include "nvx/nvx.hpp"

namespace nvx {

// True when the lock was taken within the time-out.
static bool acquire(TimedMutex& m, double timeout_sec) {
    if (m.native().try_lock()) return true;
    // Wait without the GIL: the holder may need it to finish and release.
    nb::gil_scoped_release nogil;
    return m.native().try_lock_for(std::chrono::duration<double>(timeout_sec));
}

LockGuard::LockGuard(TimedMutex& m, double timeout_sec) : m_(m) {
    if (!acquire(m_, timeout_sec)) raise_bare(PyExc_TimeoutError);
}

LockGuard::~LockGuard() { m_.native().unlock(); }

}  // namespace nvx
