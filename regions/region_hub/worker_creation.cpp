// Worker creation from a region: default size and image, reuse of a running worker, the Kubernetes launch.
#include "region_hub.hpp"

#include <vector>

namespace nvx::region_hub {

namespace {

// The machine's name as an f-string writes it.
nb::str name_of(nb::handle machine_or_worker) { return formatted(machine_or_worker.attr("name")); }

// The value of "cloud_<key>" when that key is present (whatever its value), else of "<key>".
nb::object preferred(nb::handle config, const char* key) {
    nb::str cloud_key = (Text() << "cloud_" << key).done();
    if (contains(config, cloud_key)) return config[cloud_key];
    // With neither key in a dict this lookup raises KeyError. launch_new_k8s_node asserts that one
    // of the two is there first, but under -O a missing size or image shows up here.
    return config[key];
}

// The launch parameters of "additional_params": Base64 (non-alphabet characters skipped, padding checked) of
// the UTF-8 text of a JSON object. Every decoding error reaches the caller as the decoder raised it.
nb::object launch_parameters(nb::handle self, nb::handle encoded) {
    // Two decodings follow each other: Base64 to bytes, then UTF-8 text to a JSON value. Only the
    // decoded value reaches AdditionalParams.
    nb::object raw = global("base64").attr("b64decode")(encoded);
    nb::object decoded = json_loads(raw.attr("decode")("utf-8"));
    // Logged before AdditionalParams is built, so values it refuses can still be seen in the debug
    // log.
    Logger::of(self).debug((Text() << "New worker additional params:\n" << formatted(decoded)).done());
    return global("AdditionalParams")(decoded);
}

}  // namespace

// The list is read from self once, so the emptiness test, the search and the fallback all look at
// the same list.
NVX_DEF(get_default_worker_size, "str", (self)) {
    nb::object sizes = self.attr("worker_size_list");
    // Refusing an empty list here is what makes the sizes[0] fallback at the end valid.
    if (!truthy(sizes))
        raise(PyExc_SystemError, "No worker configuration provided, and could not retrieve default worker sizes");
    // When several sizes are flagged as default, the earliest in the list wins.
    for (nb::handle size : sizes)
        if (truthy(size.attr("default"))) return size.attr("name");
    Logger::of(self).warning(
        "Could not retrieve the default cloud worker size since no size was set as default. Will default to first "
        "one.");
    return sizes[0].attr("name");
}

// No default flag is consulted for images: the order of the list decides. The url is returned, not
// a name, because the launch passes this value as the instance template id.
NVX_DEF(get_default_worker_image, "str", (self)) {
    nb::object images = self.attr("worker_image_list");
    if (!truthy(images))
        raise(PyExc_SystemError, "No worker configuration provided, and could not retrieve default worker images");
    return images[0].attr("url");
}

// Text, dict and None all end as one loaded configuration that goes to _create_worker. The call
// goes through self, so an override on the object or a subclass is honoured.
NVX_DEF(create_worker, "Worker", (self), (worker_config, "str | dict | None", nvx::none_value),
        (wait_until_ready, "bool", true)) {
    nb::object config = nb::borrow(worker_config);
    if (config.is_none()) {
        // The size first: when it fails, the image list is not read.
        nb::object size = self.attr("get_default_worker_size")();
        nb::object image = self.attr("get_default_worker_image")();
        // The defaults go under the plain keys, which are the ones create_worker_from_config looks
        // for before it fills in a size or image of its own.
        nb::dict defaults;
        defaults["worker_size"] = size;
        defaults["worker_image"] = image;
        config = defaults;
        Logger::of(self).info((Text() << "Using the default worker size '" << formatted(size) << "' and image '"
                                      << formatted(image) << "'.")
                                  .done());
    }
    // The defaults take the same road through the loader as a caller's configuration, so the next
    // step need not know which of the two it got.
    nb::object loaded = global("JsonLoader").attr("load_json")(config);
    return self.attr("_create_worker")("config"_a = loaded, "wait_until_ready"_a = wait_until_ready);
}

// Missing keys are written into the dict that was passed in, so the caller sees them afterwards.
// The cache is touched last: if the defaults or the launch raise, the worker list stays as it was.
NVX_DEF(create_worker_from_config, "Worker", (self), (config, "dict"), (wait_until_ready, "bool", true)) {
    nb::object worker = global("Worker")(self);
    // Only the plain keys count here; a "cloud_" twin still wins at the launch.
    if (!contains(config, "worker_size")) {
        nb::object size = self.attr("get_default_worker_size")();
        Logger::of(self).info((Text() << "Using the default worker size '" << formatted(size) << "'.").done());
        // For {"cloud_worker_size": "L"} and a default of "M", the dict now holds both, and the
        // launch picks "L" through preferred.
        config[nb::str("worker_size")] = size;
    }
    if (!contains(config, "worker_image")) {
        nb::object image = self.attr("get_default_worker_image")();
        Logger::of(self).info((Text() << "Using the default worker image '" << formatted(image) << "'.").done());
        config[nb::str("worker_image")] = image;
    }
    // With wait_until_ready true this blocks until the machine is ready or raises, so the Worker
    // below gets a machine only after a successful launch.
    nb::object machine =
        self.attr("_launch_new_k8s_node")("cloud_worker_config"_a = config, "wait_until_ready"_a = wait_until_ready);
    // The machine is assigned before the append, so the cached list never receives a Worker from
    // here that has no machine yet.
    worker.attr("assign_node")(machine);
    // Appended to the cache itself; its load time stays.
    field(self, "worker_list").attr("append")(worker);
    return worker;
}

// Neither launches a machine nor reads or extends the cached worker list.
NVX_DEF(get_local_worker, "Worker", (self), (args, "", nvx::star), (kwargs, "", nvx::star_star)) {
    return global("Worker").attr("local_worker_factory")("k8s_region"_a = self.attr("get_k8s_region")(),
                                                         "region"_a = self);
}

// The choices run in a fixed order: a given configuration, then the worker the code runs on, then
// a running worker from the list, and a new default worker only when nothing else is left.
NVX_DEF(get_or_create_worker, "Worker", (self), (worker_config, "str | dict | None", nvx::none_value),
        (args, "", nvx::star), (kwargs, "", nvx::star_star)) {
    nb::handle config = worker_config;
    if (!config.is_none()) {
        // A configuration always gets a new worker; the line is the one of the no-worker case.
        Logger::of(self).info("No workers found, creating a new one.");
        return self.attr("create_worker")(config);
    }
    // Tested before worker_list is read, so code that runs on a worker gets itself back without
    // looking at the region's other workers.
    if (truthy(global("core_scope_glbl").attr("is_worker"))) {
        Logger::of(self).info("Code running on a worker, returning self.");
        return self.attr("get_local_worker")();
    }
    // Workers that are shutting down are left out; if all of them are, the list is empty and a new
    // one is created. The vector holds owning references, since the handle in the loop only
    // borrows each worker.
    std::vector<nb::object> ready;
    for (nb::handle worker : self.attr("worker_list"))
        if (!truthy(worker.attr("terminating"))) ready.push_back(nb::borrow(worker));
    if (ready.size() == 1) {
        Logger::of(self).info((Text() << "Re-using existing " << name_of(ready[0]) << ".").done());
        return ready[0];
    }
    if (ready.size() > 1) {
        // With 16, 64 and 64 GB, the second worker replaces the first and the third changes
        // nothing, because only a strictly greater figure counts.
        nb::object largest = ready[0];
        bool found_larger = false;
        for (const nb::object& worker : ready) {
            nb::object memory = worker.attr("total_mem_gb");
            nb::object largest_memory = largest.attr("total_mem_gb");
            // An absent or zero figure never takes part: equal figures keep the earlier worker.
            if (truthy(memory) && truthy(largest_memory) && greater(memory, largest_memory)) {
                largest = worker;
                found_larger = true;
            }
        }
        Text line;
        line << "Re-using existing " << name_of(largest);
        // Added only when a later worker beat the first one. With equal figures the first is
        // reused, and the line makes no claim about its memory.
        if (found_larger) line << " (has the largest memory of running)";
        line << ".";
        Logger::of(self).info(line.done());
        return largest;
    }
    Logger::of(self).info("No workers found, creating a new one.");
    // No arguments means the default size and image, and a wait until the machine is ready.
    return self.attr("create_worker")();
}

// Returns only a machine that was launched and, if asked for, became ready; a failed launch or
// wait raises SystemError, so callers need no test for None.
NVX_DEF(launch_new_k8s_node, "K8sCloudMachine", (self), (cloud_worker_config, "dict"),
        (wait_until_ready, "bool", true)) {
    nb::handle config = cloud_worker_config;
    // Skipped whole under -O, as an assert statement is: the membership tests are not even made.
    check_that([&] { return contains(config, "worker_size") || contains(config, "cloud_worker_size"); },
               "No worker_size located in Worker config");
    check_that([&] { return contains(config, "worker_image") || contains(config, "cloud_worker_image"); },
               "No worker_image located in Worker config");
    // Size and image are settled before the console is asked for a worker number, so a
    // configuration without them fails before that request.
    nb::object size = preferred(config, "worker_size");
    nb::object image = preferred(config, "worker_image");
    nb::object k8s_region = self.attr("get_k8s_region")();

    // The number comes from the console, not from the length of the local list; a counter of 7
    // gives the name "Worker-7".
    nb::object counter = self.attr("_console_client").attr("get_new_worker_counter")();
    nb::str worker_name = (Text() << "Worker-" << formatted(counter)).done();

    nb::object instance_template =
        global("InstanceTemplate")("instance_template_id"_a = image, "region"_a = k8s_region);
    nb::object instance_config =
        global("CloudInstanceConfig")("name"_a = worker_name, "instance_template"_a = instance_template);
    // The type definition starts from the empty Kubernetes one, and the size name is the only
    // field set on it here.
    nb::object type_def = global("CloudInstanceTypeDef").attr("get_empty_k8s")();
    type_def.attr("instance_type") = size;

    // None stands for no extra parameters. A key that is present is decoded whatever its value, so
    // leave the key out, and do not set it to None, to launch without them.
    nb::object params = nb::none();
    if (contains(config, "additional_params")) params = launch_parameters(self, config["additional_params"]);

    nb::str region_text = formatted(k8s_region);
    Logger::of(self).info((Text() << "Starting " << worker_name << " on region: " << region_text).done());
    auto [machine, result] =
        unpack<2>(global("api_hub_glbl")
                      .attr("launch_node")("region"_a = k8s_region, "instance_type_def"_a = type_def,
                                           "instance_config"_a = instance_config, "additional_params"_a = params));
    // Both conditions are needed: a result marked successful but without a machine falls through
    // to the error at the end, which shows the result's msg and details.
    if (truthy(result.attr("success")) && !machine.is_none()) {
        Logger::of(self).info(
            (Text() << "Started " << worker_name << " on region: " << region_text << ". Will wait until it is ready.")
                .done());
        // Without the wait, the machine is returned as soon as the launch is accepted and may
        // still be starting.
        if (truthy(wait_until_ready)) {
            nb::object ready = global("api_hub_glbl")
                                   .attr("wait_until_node_to_be_ready")("region"_a = k8s_region,
                                                                        "instance_id"_a = machine.attr("instance_id"),
                                                                        "initial_wait_secs"_a = 3);
            // Raising here keeps the machine from the caller, so create_worker_from_config adds no
            // Worker for it to the cached list.
            if (!truthy(ready))
                raise_text(PyExc_SystemError,
                           (Text() << name_of(machine) << " did not get ready. Please try again later.").done());
            Logger::of(self).info((Text() << name_of(machine) << " is ready.").done());
        }
        return machine;
    }
    raise_text(PyExc_SystemError,
               (Text() << "Could not launch kubernetes Worker '" << worker_name
                       << "': " << formatted(result.attr("msg")) << " - " << formatted(result.attr("details")))
                   .done());
}

}  // namespace nvx::region_hub
