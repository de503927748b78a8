// Worker lookup and termination.
#include "region_hub.hpp"

namespace nvx::region_hub {

namespace {

// A lookup that misses on a list older than this reloads it once; a fixed figure of the lookup, not the
// cache's period.
constexpr double kLookupRefreshSec = 3.0;

}  // namespace

NVX_DEF(get_worker, "Worker | None", (self), (worker_name_or_num, "str | int")) {
    nb::object by_name = lowered(worker_name_or_num);
    // The number form: only through the lower-case prefix, the number as given.
    nb::str by_number = (Text() << "worker-" << str(worker_name_or_num)).done();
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

NVX_DEF(remove_worker_from_cache, "", (self), (worker_name, "str")) {
    nb::object gone = lowered(worker_name);
    nb::object kept = global("NvxList")();
    // The cache itself, not the property: nothing is reloaded.
    for (nb::handle worker : field(self, "worker_list"))
        if (!equals(lowered(worker.attr("name")), gone)) kept.attr("append")(worker);
    set_field(self, "worker_list", kept);
    return nb::none();
}

NVX_DEF(terminate_worker, "bool", (self), (worker_name_or_num, "str | int"), (all_workers, "bool", false)) {
    if (truthy(all_workers)) return self.attr("terminate_all_workers")();
    nb::object worker = self.attr("get_worker")(worker_name_or_num);
    if (worker.is_none()) {
        Logger::of(self).warning((Text() << "Could not locate worker: " << str(worker_name_or_num)).done());
        return nb::bool_(false);
    }
    worker.attr("terminate")();
    return nb::bool_(true);
}

NVX_DEF(terminate_all_workers, "bool", (self)) {
    // One copy, walked whole: each termination replaces the cache, never this copy.
    nb::object workers = self.attr("worker_list");
    bool any = false;
    for (nb::handle worker : workers) {
        any = true;
        worker.attr("terminate")();
    }
    if (any) {
        Logger::of(self).info("Terminated all workers.");
        return nb::bool_(true);
    }
    Logger::of(self).info("No worker found.");
    return nb::bool_(false);
}

}  // namespace nvx::region_hub
