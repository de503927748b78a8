// Worker lookup and termination.
#include "region_hub.hpp"

namespace nvx::region_hub {

namespace {

// A lookup that misses on a list older than this reloads it once; a fixed figure of the lookup, not the
// cache's period.
constexpr double kLookupRefreshSec = 3.0;

}  // namespace

nb::object get_worker(const Args& a) {
    nb::handle self = a[0];
    nb::handle wanted = a[1];
    nb::object by_name = lowered(wanted);
    // The number form: only through the lower-case prefix, the number as given.
    nb::str by_number = (Text() << "worker-" << str(wanted)).done();
    for (int pass = 0; pass < 2; ++pass) {
        for (nb::handle worker : self.attr("worker_list")) {
            nb::object name = lowered(worker.attr("name"));
            if (equals(name, by_name) || equals(name, by_number)) return nb::borrow(worker);
        }
        if (!is_stale(field(self, "worker_list_last_loaded"), kLookupRefreshSec)) return nb::none();
        self.attr("reload_worker_list")();
    }
    return nb::none();
}

nb::object remove_worker_from_cache(const Args& a) {
    nb::handle self = a[0];
    nb::object gone = lowered(a[1]);
    nb::object kept = global("NvxList")();
    // The cache itself, not the property: nothing is reloaded.
    for (nb::handle worker : field(self, "worker_list"))
        if (!equals(lowered(worker.attr("name")), gone)) kept.attr("append")(worker);
    set_field(self, "worker_list", kept);
    return nb::none();
}

nb::object terminate_worker(const Args& a) {
    nb::handle self = a[0];
    if (truthy(a[2])) return self.attr("terminate_all_workers")();
    nb::object worker = self.attr("get_worker")(a[1]);
    if (worker.is_none()) {
        logger(self).attr("warning")((Text() << "Could not locate worker: " << str(a[1])).done());
        return nb::bool_(false);
    }
    worker.attr("terminate")();
    return nb::bool_(true);
}

nb::object terminate_all_workers(const Args& a) {
    nb::handle self = a[0];
    // One copy, walked whole: each termination replaces the cache, never this copy.
    nb::object workers = self.attr("worker_list");
    bool any = false;
    for (nb::handle worker : workers) {
        any = true;
        worker.attr("terminate")();
    }
    if (any) {
        logger(self).attr("info")("Terminated all workers.");
        return nb::bool_(true);
    }
    logger(self).attr("info")("No worker found.");
    return nb::bool_(false);
}

}  // namespace nvx::region_hub
