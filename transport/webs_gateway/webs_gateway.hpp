// webs_gateway's internal header: the client's operations, one source per
// concern, and the few helpers they share.
#pragma once

#include "nvx/nvx.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace nvx::webs_gateway {

// True when the request's name is one whose exchanges are not logged.
bool skips_logging(nb::handle request);
// A footer value, or None when the key is absent.
nb::object footer_get(nb::handle footer, const char* key);
// CoreSpec.<name>, read at call time.
nb::object core_spec(const char* name);

// The exchanges in progress on one client (its `exchange_mark`). Ordinary
// exchanges share it and never wait for each other; the process heartbeat
// holds it alone, only while nothing is in progress, and never waits for it.
// While it is held, other threads' exchanges wait for its release (the
// heartbeat's one exchange), so a heartbeat never overlaps an exchange that
// awaits its reply, and the holder's test of the idle time and its send see
// no exchange start in between.
class ExchangeMark {
public:
    void enter();  // waits, the GIL released and Ctrl-C heard, while another thread holds it
    void leave();
    bool try_hold();  // alone: only when no exchange is in progress
    void release();   // RuntimeError unless this thread holds it
private:
    // Not a LockGuard lock: a reentrant count waited on with a condition, held for no Python call.
    std::mutex m_;
    std::condition_variable released_;
    long in_progress_ = 0;
    std::thread::id holder_{};
};

// One exchange on a client, for the scope: enters the client's mark (a
// client made without one, by __new__ alone, is not marked).
class ExchangeScope {
public:
    explicit ExchangeScope(nb::handle client);
    ~ExchangeScope();
    ExchangeScope(const ExchangeScope&) = delete;
    ExchangeScope& operator=(const ExchangeScope&) = delete;

private:
    nb::object keep_;
    ExchangeMark* mark_ = nullptr;
};

// exchange_mark.cpp
void define_exchange_mark(nb::module_& m);

// exchange.cpp
// The result of the worker's next frame (OP_RESULT and its message and
// details), or None when that frame carries none.
nb::object read_result(nb::handle self);

}  // namespace nvx::webs_gateway
