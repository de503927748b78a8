// webs_gateway's internal header: the client's operations, one source per
// concern, and the few helpers they share.
#pragma once

#include "nvx/nvx.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace nvx::webs_gateway {

// The module, kept by its body: operations read its names when they run.
extern nb::handle Module;

// A debug line on the client's logger (the class attribute, read at call time).
void debug(nb::handle self, nb::handle text);
inline void debug(nb::handle self, const char* text) { debug(self, nb::str(text)); }
// A debug line with the exception being handled attached.
void debug_with_exception(nb::handle self, const char* text);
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
    void enter();     // waits, the GIL released and Ctrl-C heard, while another thread holds it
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

// connection.cpp
nb::object client_init(const Args& a);
nb::object reset_multi_part_state(const Args& a);
nb::object get_certifi_cert_loc(const Args& a);
nb::object connect(const Args& a);
nb::object disconnect(const Args& a);

// exchange.cpp
nb::object send_message(const Args& a);
nb::object api_primitive(const Args& a);

// typed_calls.cpp
nb::object create_response_obj(const Args& a);
nb::object api_get_response(const Args& a);
nb::object api_get_op_result(const Args& a);
nb::object api_get_str(const Args& a);
nb::object api_get_df(const Args& a);
nb::object verbose_log_op_result(const Args& a);

// streams.cpp
nb::object api_start_multipart_app_to_node(const Args& a);
nb::object api_start_multipart_node_to_app(const Args& a);
nb::object api_send_multipart_app_to_node(const Args& a);
nb::object api_stop_multipart_app_to_node(const Args& a);

// transfers.cpp
nb::object generate_path_for_node(const Args& a);
nb::object generate_path_for_local(const Args& a);
nb::object api_upload_files(const Args& a);
nb::object send_file_in_chunks(const Args& a);
nb::object api_download_files_request_handler(const Args& a);
nb::object api_download_files(const Args& a);

// system_stat.cpp
nb::object refresh_system_stat(const Args& a);

}  // namespace nvx::webs_gateway
