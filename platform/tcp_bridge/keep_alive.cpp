// The keep-alive loop of a bridge, on a thread of its own: a TCP probe every
// cycle, the HTTP probe on every sixth cycle after one that ran it, a restart
// of the ssh child on this same thread when a probe fails, and the give-up
// after TRY_RECONNECTING_FOR_SEC without a healthy cycle. Sleeps and the clock
// are the module's `time`, read at each call.
#include "tcp_bridge.hpp"

namespace nvx::tcp_bridge {

namespace {

void cycles(nb::handle self) {
    long long counter = 0;
    nb::object last_healthy = nb::none();
    for (;;) {
        check_signals();
        if (truthy(self.attr("start_disconnect"))) return;
        self.attr("healthy_connection") = self.attr("test_tcp_connection")();
        if (truthy(self.attr("healthy_connection")) && truthy(self.attr("is_http_connection")) &&
            counter >= nb::cast<long long>(core_spec("TEST_TUNNEL_HTTP_CONNECTION_NTH_TIME"))) {
            counter = 0;
            self.attr("healthy_connection") = self.attr("test_http_connection")();
        }
        if (truthy(self.attr("healthy_connection"))) {
            last_healthy = now();
        } else {
            Logger::of(self).debug("Connection issue detected");
            nb::object proc = self.attr("ssh_proc");
            if (!proc.is_none()) kill_child(proc);
            // Waits here until the new child ends.
            if (!truthy(self.attr("start_disconnect"))) self.attr("_connect_worker")();
        }
        nb::object limit = core_spec("TRY_RECONNECTING_FOR_SEC");
        if (!last_healthy.is_none() && float_value(now()) - float_value(last_healthy) > float_value(limit)) {
            Logger::of(self).debug((Text() << "Cannot reconnect tcp bridge " << self.attr("svc_name") << " for "
                                           << limit << " seconds. Giving up")
                                       .done());
            return;
        }
        ++counter;
        sleep_for(core_spec("TEST_TUNNEL_CONNECTION_SEC"));
    }
}

}  // namespace

NVX_DEF(keep_alive_async, "", (self)) {
    if (self.attr("is_http_connection").is_none()) {
        sleep_for(3.0);
        nb::object http = self.attr("test_http_connection")();
        self.attr("is_http_connection") = http;
        if (truthy(http)) Logger::of(self).debug("HTTP connection detected");
    }
    self.attr("keep_alive_thread_working") = nb::bool_(true);
    // The flag goes down on every way out (disconnect, give-up, an error), so
    // a later connect() starts a new loop.
    try {
        cycles(self);
    } catch (...) {
        self.attr("keep_alive_thread_working") = nb::bool_(false);
        throw;
    }
    self.attr("keep_alive_thread_working") = nb::bool_(false);
    return nb::none();
}

}  // namespace nvx::tcp_bridge
