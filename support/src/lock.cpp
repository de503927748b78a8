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

LockGuard::LockGuard(TimedMutex& m, double timeout_sec) : m_(&m) {
    if (!acquire(m, timeout_sec)) raise_bare(PyExc_TimeoutError);
}

// Python's own acquire waits with the GIL released.
LockGuard::LockGuard(nb::handle python_lock, double timeout_sec) {
    if (!truthy(python_lock.attr("acquire")("timeout"_a = timeout_sec))) raise_bare(PyExc_TimeoutError);
    python_lock_ = nb::borrow(python_lock);
}

LockGuard::~LockGuard() {
    if (m_) {
        m_->native().unlock();
        return;
    }
    // A destructor cannot raise: a failed release is reported as unraisable.
    PyObject* r = PyObject_CallMethod(python_lock_.ptr(), "release", nullptr);
    if (r) Py_DECREF(r);
    else PyErr_WriteUnraisable(python_lock_.ptr());
}

}  // namespace nvx
