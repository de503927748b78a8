// The life of the worker process: waiting until the worksheet is free, the
// kill, and the heartbeat that keeps the worker process from being given up.
//
// A heartbeat never overlaps another exchange on the process's gateway: it
// holds the gateway's exchange mark alone (never waiting for it; an exchange
// in progress counts as traffic), and tests `alive` and the idle time and
// sends while it holds it. A kill clears `alive` inside an exchange of that
// mark and then wakes every heartbeat's wait, so nothing goes to an ended
// process and the thread ends at once.
#include "proc_hub.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

namespace nvx::proc_hub {

namespace {

nb::object core_spec(const char* name) { return global("CoreSpec").attr(name); }

// ---------------------------------------------------------------------------
// The heartbeats' wait, which a kill cuts short.

// Not a LockGuard lock: a wake-up signal (a condition needs a std::mutex), held for no Python call.
std::mutex wake_mutex;
std::condition_variable wake_signal;
unsigned long long wake_generation = 0;

void wake_heartbeats() {
    {
        std::lock_guard<std::mutex> lk(wake_mutex);
        ++wake_generation;
    }
    wake_signal.notify_all();
}

// The longest pause the steady clock's deadline can hold with room to spare.
constexpr double kLongestPauseSec = 1e9;

// Waits `period` seconds; false when a kill (or a give-up) has cleared `alive`.
// The generation is read before `alive`, and a kill clears `alive` before it
// wakes: a kill between the two is never missed. A period that no pause can
// take raises, as Python's sleep does, so the cycle counts a failure instead
// of looping without a pause.
bool wait_one_period(nb::handle self, double period) {
    if (std::isnan(period)) raise(PyExc_ValueError, "Invalid value NaN (not a number)");
    if (period < 0) raise(PyExc_ValueError, "sleep length must be non-negative");
    if (period > kLongestPauseSec) raise(PyExc_OverflowError, "sleep length is too large");
    using clock = std::chrono::steady_clock;
    const auto deadline =
        clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(period));
    unsigned long long seen;
    {
        std::lock_guard<std::mutex> lk(wake_mutex);
        seen = wake_generation;
    }
    while (true) {
        if (!truthy(self.attr("alive"))) return false;
        bool woken = false;
        {
            nb::gil_scoped_release unlocked;
            std::unique_lock<std::mutex> lk(wake_mutex);
            woken = wake_signal.wait_until(lk, deadline, [&] { return wake_generation != seen; });
            seen = wake_generation;
        }
        if (!woken) return true;  // woken for another handle: wait on for the rest of the period
    }
}

// The gateway's exchange mark, when it has one: None otherwise.
nb::object exchange_mark(nb::handle gateway) { return getattr_or(gateway, "exchange_mark", nb::none()); }

enum class Beat { skipped, succeeded, failed };

// One heartbeat cycle after the wait, the gateway held.
Beat beat_while_held(nb::handle self, nb::handle gateway, nb::handle request) {
    if (!truthy(self.attr("alive"))) return Beat::skipped;  // killed meanwhile: the loop ends at its test
    nb::object idle = seconds_since(gateway.attr("last_request_time"));
    if (less(idle, core_spec("PROC_HEART_BEAT_SEC"))) return Beat::skipped;
    nb::object response =
        global("api_hub_glbl").attr("get_response")("webs_gateway"_a = gateway, "request"_a = request);
    nb::object op_result = response.attr("op_result");
    return truthy(op_result) && truthy(op_result.attr("success")) ? Beat::succeeded : Beat::failed;
}

Beat beat(nb::handle self, nb::handle request) {
    nb::object gateway = self.attr("sheet_hub").attr("webs_gateway");
    if (!truthy(gateway)) return Beat::failed;  // "Could not get a web socket client"
    nb::object mark = exchange_mark(gateway);
    if (mark.is_none()) return beat_while_held(self, gateway, request);
    if (!truthy(mark.attr("try_hold")())) return Beat::skipped;  // an exchange in progress is traffic
    Beat outcome;
    try {
        outcome = beat_while_held(self, gateway, request);
    } catch (...) {
        mark.attr("release")();
        throw;
    }
    mark.attr("release")();
    return outcome;
}

}  // namespace

NVX_DEF(wait_until_done, "", (self), (timeout_min, "", 600)) {
    nb::object start_time = now();
    double wait_for_free_sec = 3.0;
    while (true) {
        bool busy = truthy(self.attr("_refresh_node_ws_state")(nb::float_(wait_for_free_sec)));
        nb::object total_wait_secs = seconds_since(start_time);
        if (!busy) return nb::none();
        nb::object minutes = checked(PyNumber_TrueDivide(total_wait_secs.ptr(), nb::int_(60).ptr()));
        Logger::of(self).info((Text() << "Worker is " << (wait_for_free_sec > 3 ? "still " : "")
                                      << "busy executing steps. \nTotal wait time is "
                                      << nb::str("{:.1f}").attr("format")(minutes) << " minutes and will wait up to "
                                      << timeout_min << ".")
                                  .done());
        sleep_for(nb::int_(3));
        nb::object limit = checked(PyNumber_Multiply(timeout_min.ptr(), nb::int_(60).ptr()));
        if (greater(total_wait_secs, limit))
            raise_text(PyExc_TimeoutError, (Text() << "Timed out waiting for Worker to be free for " << timeout_min
                                                   << " minutes. Please change timeout_min ot fix a potential issue")
                                               .done());
        wait_for_free_sec = 60.0;
    }
}

namespace {

void leave(nb::handle mark) {
    if (!mark.is_none()) mark.attr("__exit__")(nb::none(), nb::none(), nb::none());
}

// The kill itself, inside the gateway's mark.
void kill_marked(nb::handle self, nb::handle sheet_hub, nb::handle node, nb::handle gateway, nb::handle kill_async) {
    if (!sheet_hub.is_none() && truthy(node) && truthy(gateway)) {
        try {
            nb::object result = global("api_hub_glbl")
                                    .attr("kill_process")("node"_a = node, "process_id"_a = gateway.attr("process_id"),
                                                          "kill_async"_a = kill_async);
            if (truthy(result.attr("success")))
                Logger::of(self).info((Text() << "Killed worker process id: " << self.attr("proc_id")
                                              << " (OS pid: " << self.attr("os_pid") << ")")
                                          .done());
            else
                Logger::of(self).warning((Text() << "Could not kill worker process id: " << self.attr("proc_id") << ". "
                                                 << result.attr("msgs"))
                                             .done());
        } catch (nb::python_error& e) {
            rethrow_unless_ordinary(e);
            Handling handling(e);
            Logger::of(self).warning((Text() << "Could not kill worker process id: " << self.attr("proc_id")).done(),
                                     exc_info_handled());
        }
    } else {
        Logger::of(self).warning(
            (Text() << "Could not kill worker process id: " << self.attr("proc_id") << ". Have missing params").done());
    }
    self.attr("alive") = false;
}

}  // namespace

NVX_DEF(kill, "", (self), (kill_async, "", false)) {
    if (!truthy(self.attr("alive"))) {
        Logger::of(self).info("Process is already dead");
        wake_heartbeats();  // a heartbeat of a handle whose `alive` was cleared by hand ends at once too
        return nb::none();
    }
    nb::object sheet_hub = self.attr("sheet_hub");
    nb::object node = sheet_hub.is_none() ? nb::none() : sheet_hub.attr("node");
    nb::object gateway = sheet_hub.is_none() ? nb::none() : sheet_hub.attr("webs_gateway");
    // The kill is an exchange of the process's gateway: a heartbeat in flight
    // ends first, and none starts before `alive` is cleared.
    nb::object mark = truthy(gateway) ? exchange_mark(gateway) : nb::none();
    if (!mark.is_none()) mark.attr("__enter__")();
    try {
        kill_marked(self, sheet_hub, node, gateway, kill_async);
    } catch (...) {
        leave(mark);
        throw;
    }
    leave(mark);
    wake_heartbeats();  // the waits end at once: nothing more goes to the ended process
    self.attr("worker").attr("remove_proc_from_cache")(self.attr("proc_id"));
    return nb::none();
}

NVX_DEF(start_heartbeat, "", (self)) {
    nb::object thread = import_attr("threading", "Thread")("target"_a = self.attr("_heartbeat"), "args"_a = nb::list());
    thread.attr("start")();
    return nb::none();
}

NVX_DEF(heartbeat, "", (self)) {
    nb::object request = global("HeartBeatRequest")();
    while (truthy(self.attr("alive"))) {
        Beat outcome;
        try {
            if (!wait_one_period(self, float_value(core_spec("PROC_HEART_BEAT_SEC")))) continue;
            outcome = beat(self, request);
        } catch (nb::python_error& e) {
            rethrow_unless_ordinary(e);
            outcome = Beat::failed;
        }
        if (outcome == Beat::skipped) continue;
        nb::object count = self.attr("_heart_beat_failure_count");
        self.attr("_heart_beat_failure_count") = outcome == Beat::succeeded
                                                     ? nb::object(nb::int_(0))
                                                     : checked(PyNumber_Add(count.ptr(), nb::int_(1).ptr()));
        if (greater(self.attr("_heart_beat_failure_count"), core_spec("PROC_HEART_BEAT_STOP_AFTER_FAILS"))) {
            Logger::of(self).debug("Process heartbeat failed too many times. Quitting heartbeat.");
            self.attr("alive") = false;
            wake_heartbeats();
            return nb::none();
        }
    }
    return nb::none();
}

}  // namespace nvx::proc_hub
