// The mark of the exchanges in progress on one client: shared by ordinary
// exchanges, held alone by the process heartbeat without waiting.
#include "webs_gateway.hpp"

#include "nvx/inspectable.hpp"

#include <chrono>

namespace nvx::webs_gateway {

void ExchangeMark::enter() {
    const std::thread::id me = std::this_thread::get_id();
    auto free_for_me = [&] { return holder_ == std::thread::id() || holder_ == me; };
    {
        // No section under m_ calls Python, so taking it with the GIL held cannot deadlock.
        std::lock_guard<std::mutex> lk(m_);
        if (free_for_me()) {
            ++in_progress_;
            return;
        }
    }
    // The holder's exchange is bounded by the connection's own time-out: no lock time-out here.
    while (true) {
        {
            nb::gil_scoped_release unlocked;
            std::unique_lock<std::mutex> lk(m_);
            if (released_.wait_for(lk, std::chrono::milliseconds(50), free_for_me)) {
                ++in_progress_;
                return;  // m_ is let go before the GIL is taken back
            }
        }
        check_signals();
    }
}

void ExchangeMark::leave() {
    std::lock_guard<std::mutex> lk(m_);
    if (in_progress_ > 0) --in_progress_;
}

bool ExchangeMark::try_hold() {
    std::lock_guard<std::mutex> lk(m_);
    if (holder_ != std::thread::id() || in_progress_ != 0) return false;
    holder_ = std::this_thread::get_id();
    return true;
}

void ExchangeMark::release() {
    bool held = false;
    {
        std::lock_guard<std::mutex> lk(m_);
        held = holder_ == std::this_thread::get_id();
        if (held) holder_ = std::thread::id();
    }
    if (!held) raise(PyExc_RuntimeError, "The exchange mark is not held by this thread");
    released_.notify_all();
}

ExchangeScope::ExchangeScope(nb::handle client) {
    nb::object mark = getattr_or(client, "exchange_mark", nb::none());
    if (!nb::isinstance<ExchangeMark>(mark)) return;
    ExchangeMark* m = nb::inst_ptr<ExchangeMark>(mark);
    m->enter();
    keep_ = std::move(mark);
    mark_ = m;
}

ExchangeScope::~ExchangeScope() {
    if (mark_) mark_->leave();
}

void define_exchange_mark(nb::module_& m) {
    nb::class_<ExchangeMark>(m, "ExchangeMark",
                             "The exchanges in progress on one client: `with mark:` for an ordinary exchange, "
                             "`try_hold()` / `release()` for the heartbeat's exchange alone.")
        .def(nb::init<>())
        .def("__enter__", [](ExchangeMark& self) { self.enter(); })
        .def("__exit__",
             [](ExchangeMark& self, nb::args) {
                 self.leave();
                 return false;
             })
        .def("try_hold", &ExchangeMark::try_hold,
             "Holds the mark alone and gives True when no exchange is in progress; False at once otherwise.")
        .def("release", &ExchangeMark::release, "Lets go of the mark that this thread holds.");
    make_inspectable(m.attr("ExchangeMark"));
}

}  // namespace nvx::webs_gateway
