// Waiting for a new worker: its state in the region's node list until it
// runs, then pings until it answers. Sleeping and the clock are the module's
// `time` (time.sleep, time.monotonic), read at each use, and so are the
// counts and times of CoreSpec.
#include "api_hub.hpp"

namespace nvx::api_hub {

namespace {

// The C call answers 1, 0 or -1, where -1 means that the comparison itself raised. That case must
// be thrown, or the error would stay set and pass for a plain false.
bool compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object spec(const char* name) { return global("CoreSpec").attr(name); }

void sleep_for(nb::handle seconds) { global("time").attr("sleep")(seconds); }

nb::object state(const char* name) { return global("NodeState").attr(name); }

// Refreshes the region's node list, then the first record of it (a copy) with
// this instance id, or None.
nb::object find_node(nb::handle cloud_manager, nb::handle region, nb::handle auth, nb::handle username,
                     nb::handle instance_id) {
    // The refresh has to come before the list is read, because callers judge the worker by the
    // state found here.
    cloud_manager.attr("refresh_node_list")("region"_a = region, "auth"_a = auth, "username"_a = username);
    for (nb::handle node : cloud_manager.attr("get_node_list")(region))
        if (compare(node.attr("instance_id"), instance_id, Py_EQ)) return nb::borrow(node);
    return nb::none();
}

// Ends with the label because the address is appended when the error is raised.
constexpr const char* private_dns_text =
    "Could not connect to the Worker.\nYou are using a custom VPC (Virtual Private Cloud) which doesn't have external "
    "access through a public DNS. Please make sure your computer has connectivity to this internal-only VPC, most "
    "likely through a VPN setup. If you need to disable custom VPC, please open settings/network dialog of the app, "
    "or update core.conf file directly.\nPrivate DNS address: ";

}  // namespace

// Static; parameter: op_result.
NVX_DEF(check_for_ping_err, "", (op_result, "OPResult")) {
    // Only a certificate failure raises, since pinging again would not cure it. After any other
    // failure this returns None and the caller goes on pinging.
    nb::object msgs = op_result.attr("msgs");
    if (contains(msgs, "CERTIFICATE_VERIFY_FAILED")) {
        bool mac = truthy(global("OSHelper").attr("is_mac")());
        std::string text =
            "SSL certificate failure. You computer does not have up to date ssl certificates.\n\nYu can install "
            "Python and then ";
        text += mac ? "run Install Certificates.command" : "Install SSL certificates";
        raise(PyExc_ConnectionError, text);
    }
    return nb::none();
}

// Parameters: self, region, instance_id, auth, username, initial_wait_secs,
// wait_until_cloud_provider_ready.
NVX_DEF(wait_until_node_to_be_ready, "bool", (self), (region, "CloudRegion"), (instance_id, "str"),
        (auth, "Optional[CloudAuth]", nvx::none_value), (username, "Optional[str]", nvx::none_value),
        (initial_wait_secs, "Optional[int]", nvx::none_value), (wait_until_cloud_provider_ready, "bool", false)) {
    nb::handle provider_ready = wait_until_cloud_provider_ready;
    const Logger log = Logger::of(self);

    // None takes the default from CoreSpec, while an explicit 0 skips the first sleep.
    nb::object initial = nb::borrow(initial_wait_secs);
    if (initial.is_none()) initial = spec("LAUNCHING_NODE_INITIAL_SLEEP_SEC");
    if (!truthy(provider_ready) && compare(initial, nb::int_(0), Py_GT)) {
        log.debug((Text() << "Waiting " << initial << " secs for new Worker to be running").done());
        sleep_for(initial);
    }

    // Elapsed time is measured on the monotonic clock: a wall clock set back or
    // forward while waiting changes nothing.
    nb::object start_time = monotonic();
    // Each loop has its own counter and limit, so a slow start uses up none of the pings.
    long status_checks = 0, pings = 0;
    // These stay None until their stage is reached, and the code after the loops tells by them how
    // far the wait got.
    nb::object node = nb::none(), op_result = nb::none(), private_dns = nb::none(), last_ping_sec = nb::none();
    // Only the certificate failure and the private address leave as errors.
    bool raise_exc = false;
    try {
        nb::object cloud_manager = self.attr("cloud_manager");
        // Leaves by break with node set once the worker runs. When the checks are used up, node
        // stays None, the pings are skipped and the wait ends in the failure message at the
        // bottom.
        while (compare(nb::int_(status_checks), spec("LAUNCHING_NODE_STATUS_CHECK_MAX_COUNT"), Py_LT)) {
            check_signals();
            ++status_checks;
            nb::object found = find_node(cloud_manager, region, auth, username, instance_id);
            // A worker missing from the list is no failure here: the loop goes on until the time
            // or the checks run out.
            if (!found.is_none()) {
                nb::object st = found.attr("state");
                if (compare(st, state("RUNNING"), Py_EQ)) {
                    node = found;
                    log.debug("New Worker is Running");
                    break;
                }
                // These three states may still lead to a running worker. Any other state ends the
                // wait at once with False instead of using up the timeout.
                if (!compare(st, state("STARTING"), Py_EQ) && !compare(st, state("PENDING"), Py_EQ) &&
                    !compare(st, state("CAPACITY_NOT_AVAILABLE"), Py_EQ)) {
                    log.debug("Worker not starting, running, pending or capacity provisioning. User probably "
                              "terminated/stopped before it became available");
                    return nb::bool_(false);
                }
            }
            // The initial sleep is not counted, because the start was taken after it. After an
            // initial wait of 20 seconds, the third check sees about 6 seconds plus the time of
            // the refreshes, not 26.
            nb::object elapsed = monotonic() - start_time;
            if (compare(elapsed, spec("START_LOGGING_NODE_CONNECTION_ISSUES_AFTER_SECS"), Py_GE))
                log.debug((Text() << "Waiting for " << elapsed << " seconds for the Worker to start.. ").done());
            // raise_exc is still false here, so the handler at the end logs this TimeoutError and
            // returns False; the caller does not see it.
            if (compare(elapsed, spec("TIMEOUT_NODE_CONNECTION_SECS"), Py_GE))
                raise(PyExc_TimeoutError, "Waited for too long for the Worker to start. Timing out");
            sleep_for(nb::int_(3));
        }

        if (!node.is_none()) {
            nb::object dns = node.attr("dns_address");
            if (contains(dns, "internal")) private_dns = dns;
            // Bounded by the number of pings alone; TIMEOUT_NODE_CONNECTION_SECS applies only to
            // the status loop above.
            while (compare(nb::int_(pings), spec("LAUNCHING_NODE_PING_CHECK_MAX_COUNT"), Py_LT)) {
                check_signals();
                ++pings;
                log.debug((Text() << "Pinging new node. Ping request #" << nb::int_(pings)).done());
                // Each round has a client of its own, as ping runs with its default auto_shutdown,
                // which closes the connection after the call.
                nb::object client = global("WebSocketClient")(node, "client_timeout_sec"_a = 2);
                try {
                    auto [seconds, result] = unpack<2>(self.attr("ping")("webs_gateway"_a = client));
                    last_ping_sec = seconds;
                    op_result = result;
                } catch (nb::python_error& e) {
                    // A ping that raises is a failed ping.
                    rethrow_unless_ordinary(e);
                    Handling handling(e);
                    log.error("Could not ping.", exc_info_handled());
                    // Puts the exception into the same form as a failed reply, so the code below
                    // treats both alike.
                    op_result = global("OPResult")("error"_a = true, "exc_info"_a = true);
                }
                if (truthy(op_result.attr("success"))) {
                    log.debug((Text() << "Pinged new node. Ping time: " << last_ping_sec).done());
                    node.attr("ready") = true;
                    break;
                }
                // The flag is up only during the check, so an error raised by it reaches the
                // caller. It must come down again afterwards, or a later failure in the sleep or
                // the refresh would escape instead of giving False.
                raise_exc = true;
                self.attr("_check_for_ping_err")(op_result);
                raise_exc = false;
                sleep_for(spec("LAUNCHING_NODE_PING_SLEEP_SEC"));
                // Looks at the worker's state again after pings 3, 6, 9 and so on. A worker
                // stopped after ping 4 is thus noticed after ping 6, without a list refresh at
                // every ping.
                if (pings % 3 == 0) {
                    nb::object fresh = find_node(cloud_manager, region, auth, username, instance_id);
                    if (fresh.is_none() || !compare(fresh.attr("state"), state("RUNNING"), Py_EQ)) {
                        log.info("Worker not running. user probably terminated/stopped before it became available");
                        return nb::bool_(false);
                    }
                    // Later pings use the fresh record, and ready is then set on that one.
                    // private_dns keeps the address seen at the start.
                    node = fresh;
                }
            }
        }

        if (!node.is_none() && truthy(node.attr("ready"))) {
            // An ordinary error from this last refresh also ends in False, although the worker has
            // answered.
            cloud_manager.attr("refresh_node_list")("region"_a = region, "auth"_a = auth, "username"_a = username);
            return nb::bool_(true);
        }
        // Set only when a running worker with an internal address was found, so a worker that
        // never ran gets the general message below instead.
        if (!private_dns.is_none()) {
            raise_exc = true;
            raise_text(PyExc_ConnectionError, (Text() << private_dns_text << private_dns << "\n").done());
        }
        Text failure;
        failure << "Could not connect to Worker.\n";
        // Without a single ping there is no result to quote.
        if (!op_result.is_none()) failure << op_result.attr("msgs");
        log.error(failure.done());
        return nb::bool_(false);
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        // Passes on the original exception with its type and text; all other ordinary errors are
        // logged and become False.
        if (raise_exc) throw;
        Handling handling(e);
        log.error("Could not reach node.", exc_info_handled());
        return nb::bool_(false);
    }
}

}  // namespace nvx::api_hub
