// Worker machines and what they are launched with: CloudMachine and its three
// kinds, the security rules and the machine-image template, in the module's
// class order.
#include "cloud_definitions.hpp"
#include "operations.hpp"

namespace nvx::cloud_spec {
namespace {

using namespace ops;

nb::object state(const char* member) { return global("NodeState").attr(member); }
// The default state of every machine constructor: the member, read once as each class statement runs.
nb::object unknown_state() { return state("UNKNOWN"); }

// The `__class__` cells of the classes whose constructors reach their base through super().
ClassCell LocalMachineClass, AWSMachineClass, K8sMachineClass, TemplateClass;

// --- CloudMachine ------------------------------------------------------------

NVX_DEF(machine_init, "",
        (self), (region, "CloudRegion"), (instance_id, "str"), (instance_type_def, "Optional[CloudInstanceTypeDef]"),
        (uuid, "str"), (name, "str"), (dns_address, "str"), (port, "int", 443), (state, "NodeState", unknown_state()),
        (instance_profile_name, "Optional[str]", nvx::none_value), (key_pair_name, "Optional[str]", nvx::none_value),
        (instance_config, "Optional[CloudInstanceConfig]", nvx::none_value),
        (additional_params, "Optional[AdditionalParams]", nvx::none_value)) {
    set(self, "uuid", uuid);
    set(self, "instance_id", instance_id);
    set(self, "name", name);
    set(self, "region", region);
    set(self, "instance_type_def",
        truthy(instance_type_def) ? nb::borrow(instance_type_def) : global("CloudInstanceTypeDef").attr("get_empty_aws")());
    set(self, "dns_address", dns_address);
    set(self, "state", state);
    set(self, "instance_profile_name", instance_profile_name);
    set(self, "key_pair_name", key_pair_name);
    set(self, "port", port);
    set(self, "_ready", nb::bool_(false));
    set(self, "system_stat", nb::none());
    set(self, "version", nb::none());
    set(self, "process_id_list", nb::list());
    set(self, "instance_config", instance_config);
    set(self, "additional_params", additional_params);
    return nb::none();
}

// `self.state` equals one of the named members.
bool state_is(nb::handle self, std::initializer_list<const char*> members) {
    nb::object current = get(self, "state");
    for (const char* m : members)
        if (eq(current, state(m))) return true;
    return false;
}
bool is_k8s(nb::handle self) { return truthy(get(self, "is_k8s")); }

NVX_DEF(is_running, "bool", (self)) { return boolean(state_is(self, {"RUNNING"})); }
NVX_DEF(is_inactive, "bool", (self)) {
    return boolean(state_is(self, {"STOPPING", "STOPPED", "SHUTTING_DOWN", "TERMINATED"}));
}
NVX_DEF(is_active, "bool", (self)) { return boolean(state_is(self, {"STARTING", "RUNNING", "PENDING"})); }
NVX_DEF(is_terminated, "bool", (self)) { return boolean(state_is(self, {"TERMINATED"})); }
NVX_DEF(can_be_terminated, "bool", (self)) { return boolean(!state_is(self, {"SHUTTING_DOWN", "TERMINATED"})); }
NVX_DEF(can_start, "bool", (self)) { return boolean(!is_k8s(self) && state_is(self, {"STOPPED"})); }
NVX_DEF(can_stop, "bool", (self)) { return boolean(!is_k8s(self) && state_is(self, {"RUNNING"})); }
NVX_DEF(can_reset, "bool", (self)) { return boolean(state_is(self, {"RUNNING"})); }

NVX_DEF(machine_to_dict, "dict", (self)) {
    nb::dict d;
    d["region"] = get(self, "region").attr("to_dict")();
    d["instance_id"] = get(self, "instance_id");
    d["instance_type_cloud"] = get(get(self, "instance_type_def"), "cloud");
    d["instance_type_name"] = get(get(self, "instance_type_def"), "instance_type");
    d["uuid"] = get(self, "uuid");
    d["name"] = get(self, "name");
    d["dns_address"] = get(self, "dns_address");
    d["state"] = str(get(self, "state"));
    d["key_pair_name"] = get(self, "key_pair_name");
    d["system_stat"] = get(self, "system_stat");
    return d;
}

NVX_DEF(ready_get, "bool", (self)) { return get(self, "_ready"); }
NVX_DEF(ready_set, "", (self), (ready, "bool")) {
    set(self, "_ready", ready);
    return nb::none();
}

NVX_DEF(machine_is_free_tier, "bool", (self)) {
    raise(PyExc_NotImplementedError, "Child node class must implement free tier logic");
}

NVX_DEF(machine_str, "str", (self)) {
    return (Text() << "CloudMachine : instance_id : " << get(self, "instance_id") << ", region : "
                   << get(self, "region") << ", instance_type_def: " << get(self, "instance_type_def")
                   << ", state: " << get(self, "state"))
        .done();
}

NVX_DEF(ready_description, "str", (self)) {
    return nb::str(truthy(get(self, "ready")) ? "Ready" : "Not Ready");
}

// Each figure reads `system_stat` once and answers from that one dictionary.
NVX_DEF(processes_count, "Optional[int]", (self)) {
    nb::object stat = get(self, "system_stat");
    auto list = stat_value(stat, syscmd(this_module(), "PROCESS_MEMORY_LIST"), true);
    if (!list) return nb::none();
    return nb::int_(nb::len(*list));
}

NVX_DEF(max_process_count, "Optional[int]", (self)) {
    nb::object stat = get(self, "system_stat");
    auto value = stat_value(stat, syscmd(this_module(), "MAX_PROCESS_COUNT"), false);
    return value ? to_int(*value) : nb::none();
}

NVX_DEF(free_process_count, "Optional[int]", (self)) {
    nb::object most = get(self, "max_process_count");
    nb::object used = get(self, "processes_count");
    if (most.is_none() || used.is_none()) return nb::none();
    return sub(most, used);
}

NVX_DEF(short_desc, "str", (self)) {
        return (Text() << formatted(get(get(self, "region"), "short_name")) << " " << formatted(get(self, "name"))
                   << " (" << formatted(get(self, "instance_id")) << ")")
        .done();
}

NVX_DEF(process_stat, "Tuple[Optional[int], Optional[int]]", (self), (process_id, "int")) {
    nb::object stat = get(self, "system_stat");
    nb::str id_key("process_id"), memory_key("used_memory");
    if (auto list = stat_value(stat, syscmd(this_module(), "PROCESS_MEMORY_LIST"), true)) {
        for (nb::handle entry : *list) {
            check_signals();  // the list is the worker's, of any length
            if (!contains(entry, id_key) || !eq(entry[id_key], process_id)) continue;
            nb::object memory = contains(entry, memory_key) ? to_int(entry[memory_key]) : nb::none();
            return nb::make_tuple(to_int(entry[id_key]), memory);
        }
    }
    return nb::make_tuple(nb::none(), nb::none());
}

// The integer under a statistics key; None when missing or false (0 gives None).
nb::object stat_int(nb::handle self, const char* key) {
    nb::object stat = get(self, "system_stat");
    auto value = stat_value(stat, syscmd(this_module(), key), true);
    return value ? to_int(*value) : nb::none();
}

constexpr long long GiB = 1073741824;

NVX_DEF(free_mem_bytes, "Optional[int]", (self)) { return stat_int(self, "FREE_MEMORY"); }
NVX_DEF(free_mem_gb, "Optional[float]", (self)) {
    nb::object bytes = get(self, "free_mem_bytes");
    if (!truthy(bytes)) return nb::none();
    return round_to(div(bytes, nb::int_(GiB)), 1);
}

// A figure of the instance type; None without one.
nb::object type_figure(nb::handle self, const char* name) {
    nb::object type = get(self, "instance_type_def");
    return type.is_none() ? nb::none() : get(type, name);
}
NVX_DEF(total_mem_gb, "Optional[float]", (self)) { return type_figure(self, "memory_gb"); }
NVX_DEF(cpu_cores, "Optional[float]", (self)) { return type_figure(self, "cpu_cores"); }
NVX_DEF(gpu_cores, "Optional[float]", (self)) {
    nb::object cores = type_figure(self, "gpu_cores");
    return cores.is_none() ? cores : to_float(cores);
}

NVX_DEF(free_mem_percentage, "Optional[float]", (self)) {
    nb::object total = get(self, "total_mem_gb");
    if (total.is_none() || !greater(total, nb::int_(0))) return nb::none();
    nb::object free = get(self, "free_mem_gb");
    if (free.is_none()) return nb::none();
    return to_float(round_whole(div(mul(free, nb::int_(100)), total)));
}

NVX_DEF(disk_total, "Optional[int]", (self)) { return stat_int(self, "DISK_TOTAL"); }
NVX_DEF(disk_free, "Optional[int]", (self)) { return stat_int(self, "DISK_FREE"); }
NVX_DEF(disk_free_percentage, "Optional[float]", (self)) {
    nb::object free = get(self, "disk_free");
    nb::object total = get(self, "disk_total");
    if (free.is_none() || total.is_none()) return nb::none();
    return div(mul(free, nb::int_(100)), total);
}

NVX_DEF(machine_eq, "bool", (self), (other, "object")) {
    if (!is_instance(other, global("CloudMachine"))) return nb::bool_(false);
    return boolean(eq(get(self, "instance_id"), get(other, "instance_id")));
}

NVX_DEF(has_local_dns, "bool", (self)) {
    // Only these prefixes count, not the whole private ranges (10.1.2.3 is not local).
    nb::tuple prefixes = nb::make_tuple("local", "127.0", "10.0", "172.16", "192.168");
    return boolean(truthy(get(self, "dns_address").attr("startswith")(prefixes)));
}

NVX_DEF(always_false, "bool", (self)) { return nb::bool_(false); }
NVX_DEF(always_true, "bool", (self)) { return nb::bool_(true); }
NVX_DEF(no_token, "Optional[str]", (self), (token_validity_sec, "Optional[int]", nvx::none_value)) { return nb::none(); }

// --- LocalCloudMachine ------------------------------------------------------

NVX_DEF(local_init, "",
        (self), (region, "Optional[CloudRegion]", nvx::none_value), (instance_id, "Optional[str]", nvx::none_value),
        (instance_type_def, "Optional[CloudInstanceTypeDef]", nvx::none_value), (uuid, "", "localhost"),
        (name, "", "localhost"), (dns_address, "str", "localhost"), (port, "int", 80), (state, "NodeState", unknown_state()),
        (use_proxy, "", false), (instance_config, "Optional[CloudInstanceConfig]", nvx::none_value),
        (additional_params, "Optional[AdditionalParams]", nvx::none_value)) {
    if (!truthy(region)) region = cloud::find_region(nb::str("local"), nb::str("container"));
    nb::object type = nb::borrow(instance_type_def);
    if (!truthy(type)) type = global("CloudInstances").attr("find")("local", "local.container");
    if (instance_id.is_none()) {
        auto from_env = getenv("K8S_WORKER_NODE_INSTANCE_ID");
        instance_id = from_env ? nb::object(*from_env) : nb::object(nb::str("localhost"));
    }
    super_init(LocalMachineClass, self)("region"_a = region, "instance_id"_a = instance_id,
                                        "instance_type_def"_a = type, "uuid"_a = uuid, "name"_a = name,
                                        "dns_address"_a = dns_address, "port"_a = port, "state"_a = state,
                                        "instance_config"_a = instance_config, "additional_params"_a = additional_params);
    set(self, "use_proxy", use_proxy);
    // Without the proxy the worker service is reached directly on its internal range.
    if (!truthy(use_proxy)) set(self, "port", syscmd(this_module(), "INTERNAL_PORT_RANGE_BEGIN"));
    return nb::none();
}

NVX_DEF(total_mem_bytes, "Optional[int]", (self)) { return stat_int(self, "TOTAL_MEMORY"); }
NVX_DEF(local_total_mem_gb, "Optional[float]", (self)) {
    nb::object bytes = get(self, "total_mem_bytes");
    if (!truthy(bytes)) return nb::none();
    return round_to(div(bytes, nb::int_(GiB)), 2);
}
NVX_DEF(local_cpu_cores, "Optional[int]", (self)) { return stat_int(self, "CPU_CORES"); }
NVX_DEF(local_is_k8s, "bool", (self)) { return boolean(has_env("KUBERNETES_SERVICE_HOST")); }

// --- AWSCloudMachine ----------------------------------------------------------

NVX_DEF(aws_init, "",
        (self), (region, "CloudRegion"), (instance_id, "str"), (instance_type_def, "CloudInstanceTypeDef"),
        (uuid, "str"), (name, "str"), (dns_address, "str"), (state, "NodeState", unknown_state()),
        (instance_profile_name, "Optional[str]", nvx::none_value), (key_pair_name, "Optional[str]", nvx::none_value),
        (instance_config, "Optional[CloudInstanceConfig]", nvx::none_value),
        (additional_params, "Optional[AdditionalParams]", nvx::none_value)) {
    check_that([&] { return eq(get(region, "cloud"), "AWS"); });
    super_init(AWSMachineClass, self)("region"_a = region, "instance_id"_a = instance_id, "instance_type_def"_a = instance_type_def,
                                      "uuid"_a = uuid, "name"_a = name, "dns_address"_a = dns_address, "state"_a = state,
                                      "instance_profile_name"_a = instance_profile_name, "key_pair_name"_a = key_pair_name,
                                      "instance_config"_a = instance_config, "additional_params"_a = additional_params);
    return nb::none();
}

NVX_DEF(aws_is_free_tier, "bool", (self)) { return get(get(self, "instance_type_def"), "is_free_tier"); }

// --- K8sCloudMachine ------------------------------------------------------------

NVX_DEF(k8s_init, "",
        (self), (region, "CloudRegion"), (instance_id, "str"), (instance_type_def, "Optional[CloudInstanceTypeDef]"),
        (uuid, "str"), (name, "str"), (dns_address, "str"), (token_desk, "K8sTokenManager"), (port, "int", 443),
        (state, "NodeState", unknown_state()), (instance_profile_name, "Optional[str]", nvx::none_value),
        (key_pair_name, "Optional[str]", nvx::none_value),
        (instance_config, "Optional[CloudInstanceConfig]", nvx::none_value),
        (additional_params, "Optional[AdditionalParams]", nvx::none_value)) {
    super_init(K8sMachineClass, self)("region"_a = region, "instance_id"_a = instance_id, "instance_type_def"_a = instance_type_def,
                                      "uuid"_a = uuid, "name"_a = name, "dns_address"_a = dns_address, "port"_a = port,
                                      "state"_a = state, "instance_profile_name"_a = instance_profile_name,
                                      "key_pair_name"_a = key_pair_name, "instance_config"_a = instance_config,
                                      "additional_params"_a = additional_params);
    set(self, "token_desk", token_desk);
    return nb::none();
}

NVX_DEF(k8s_token, "Optional[str]", (self), (token_validity_sec, "Optional[int]", nvx::none_value)) {
    check_that([&] { return truthy(get(self, "token_desk")); },
               "k8s Worker manager does not have a token manager but was asked for a token");
    return get(self, "token_desk").attr("get_access_token")(token_validity_sec);
}

// --- SecurityGroupRule -----------------------------------------------------------

NVX_DEF(rule_init, "",
        (self), (from_port, "int"), (to_port, "int"), (ip_protocol, "str"),
        (description, "Optional[str]", nvx::none_value)) {
    set(self, "from_port", from_port);
    set(self, "to_port", to_port);
    set(self, "ip_protocol", ip_protocol);
    set(self, "description", description);
    return nb::none();
}

NVX_DEF(rule_eq, "bool", (self), (other)) {
    if (!is_instance(other, global("SecurityGroupRule"))) return nb::bool_(false);
    // The description is not compared: a rule read from EC2 has none.
    for (const char* field : {"from_port", "to_port", "ip_protocol"})
        if (!eq(get(self, field), get(other, field))) return nb::bool_(false);
    return nb::bool_(true);
}

NVX_DEF(rule_str, "str", (self)) {
    return (Text() << "SecurityGroupRule : from_port : " << get(self, "from_port") << " , to_port: "
                   << get(self, "to_port") << " , ip_protocol : " << get(self, "ip_protocol")
                   << " , description: " << get(self, "description"))
        .done();
}

// --- InstanceTemplate ---------------------------------------------------------

NVX_DEF(template_init, "None",
        (self), (instance_template_id, "str"), (region, "CloudRegion"), (name, "Optional[str]", nvx::none_value),
        (created_date, "Optional[datetime]", nvx::none_value), (is_gpu, "bool", false),
        (version, "Optional[str]", nvx::none_value), (min_app_version, "Optional[str]", nvx::none_value),
        (rec_app_version, "Optional[str]", nvx::none_value), (startup_script, "str", ""),
        (order, "Optional[int]", -1000000), (description, "str", "")) {
    super_init(TemplateClass, self)();
    set(self, "instance_template_id", instance_template_id);
    set(self, "name", truthy(name) ? name : instance_template_id);
    set(self, "created_date", truthy(created_date) ? created_date : global("datetime").attr("now")());
    set(self, "region", region);
    set(self, "is_gpu", is_gpu);
    set(self, "version", version);
    set(self, "min_app_version", min_app_version);
    set(self, "rec_app_version", rec_app_version);
    set(self, "startup_script", startup_script);
    set(self, "order", order);
    set(self, "description", description);
    return nb::none();
}

NVX_DEF(template_str, "str", (self)) {
    return (Text() << "InstanceTemplate: id:" << get(self, "instance_template_id") << ",  version : "
                   << get(self, "version") << " ,  name: " << get(self, "name"))
        .done();
}

NVX_DEF(friendly_name, "str", (self)) { return get(self, "name"); }

const char* const IMAGE_NAME_PATTERN =
    "NORVANE_AI_(CPU|GPU)_v_([0-9]+(\\.[0-9]+)+)_min_app_v_([0-9]+(\\.[0-9]+)+)_rec_app_v_([0-9]+(\\.[0-9]+)+)";
const char* const IMAGE_DATE_PATTERN = "(\\d+-\\d+-\\d+_\\d+_\\d+_\\d+)";

NVX_DEF(template_create_from, "Optional['InstanceTemplate']",
        (image_template_id, "str"), (image_template_name, "str"), (creation_date, "datetime"),
        (region, "CloudRegion")) {
    nb::handle id = image_template_id, image_name = image_template_name;
    nb::object created = nb::borrow(creation_date);
    nb::object cls = global("InstanceTemplate");
    try {
        nb::object pieces = image_name.attr("split")(" ");
        nb::object name_part = pieces[nb::int_(0)];
        nb::object date_part = pieces[nb::int_(1)];
        nb::object re = import_module("re");
        // A date that cannot be read leaves the caller's date.
        or_else_with(
            [&] {
                nb::object dates = re.attr("findall")(IMAGE_DATE_PATTERN, date_part);
                if (truthy(dates)) created = global("datetime").attr("strptime")(dates[nb::int_(0)], get(cls, "DATE_FORMAT"));
            },
            [](nb::python_error&) {});
        nb::object matches = re.attr("findall")(IMAGE_NAME_PATTERN, name_part);
        if (!truthy(matches)) return nb::none();
        nb::object groups = matches[nb::int_(0)];
        auto group = [&](const char* index) -> nb::object { return groups[get(cls, index)]; };
        bool is_gpu = eq(group("NAME_GROUP_PROCESSOR_TYPE_INDEX"), "GPU");
        return cls("instance_template_id"_a = id, "region"_a = region, "name"_a = image_name,
                   "created_date"_a = created, "is_gpu"_a = is_gpu, "version"_a = group("NAME_GROUP_VERSION_INDEX"),
                   "min_app_version"_a = group("NAME_GROUP_MIN_APP_VERSION_INDEX"),
                   "rec_app_version"_a = group("NAME_GROUP_REC_APP_VERSION_INDEX"));
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
    }
    // Any other name: a bare template, the failure not reported.
    return cls("instance_template_id"_a = id, "region"_a = region, "name"_a = image_name, "created_date"_a = created);
}

}  // namespace

void define_machines(nb::module_& m) {
    {
        ClassStatement c(m, "CloudMachine", {global("ABC")});
        c.def("__init__", machine_init);
        auto property = [&](const char* name, const Def& def) { c.def(name, def, Kind::property); };
        property("is_running", is_running);
        property("is_inactive", is_inactive);
        property("is_active", is_active);
        property("is_terminated", is_terminated);
        property("can_be_terminated", can_be_terminated);
        property("can_start", can_start);
        property("can_stop", can_stop);
        property("can_reboot", can_stop);
        property("can_reset", can_reset);
        c.def("to_dict", machine_to_dict);
        property("ready", ready_get);
        c.setter("ready", ready_set);
        property("is_free_tier", machine_is_free_tier);
        c.def("__str__", machine_str);
        c.def("get_ready_description", ready_description);
        property("processes_count", processes_count);
        property("max_process_count", max_process_count);
        property("free_process_count", free_process_count);
        property("short_desc", short_desc);
        c.def("get_process_stat", process_stat);
        property("free_mem_bytes", free_mem_bytes);
        property("free_mem_gb", free_mem_gb);
        property("total_mem_gb", total_mem_gb);
        property("cpu_cores", cpu_cores);
        property("gpu_cores", gpu_cores);
        property("free_mem_percentage", free_mem_percentage);
        property("disk_total", disk_total);
        property("disk_free", disk_free);
        property("disk_free_percentage", disk_free_percentage);
        c.def("__eq__", machine_eq);
        c.def("has_local_dns", has_local_dns);
        property("is_local_container", always_false);
        property("is_aws_ami", always_false);
        property("is_k8s", always_false);
        c.def("get_jwt_access_token", no_token);
        c.bind();
    }
    {
        ClassStatement c(m, "LocalCloudMachine", {global("CloudMachine")}, "\n    Used for code that runs inside a K8s Worker\n    ");
        c.cell(LocalMachineClass);
        c.def("__init__", local_init);
        auto property = [&](const char* name, const Def& def) { c.def(name, def, Kind::property); };
        property("is_free_tier", always_false);
        property("total_mem_bytes", total_mem_bytes);
        property("total_mem_gb", local_total_mem_gb);
        property("cpu_cores", local_cpu_cores);
        property("is_local_container", always_true);
        property("is_k8s", local_is_k8s);
        c.bind();
    }
    {
        ClassStatement c(m, "AWSCloudMachine", {global("CloudMachine")});
        c.cell(AWSMachineClass);
        c.def("__init__", aws_init);
        c.def("is_free_tier", aws_is_free_tier, Kind::property);
        c.def("is_aws_ami", always_true, Kind::property);
        c.bind();
    }
    {
        ClassStatement c(m, "K8sCloudMachine", {global("CloudMachine")});
        c.cell(K8sMachineClass);
        c.def("__init__", k8s_init);
        c.def("is_free_tier", always_false, Kind::property);
        c.def("is_k8s", always_true, Kind::property);
        c.def("get_jwt_access_token", k8s_token);
        c.bind();
    }
    {
        ClassStatement c(m, "SecurityGroupRule");
        c.def("__init__", rule_init);
        c.def("__eq__", rule_eq);
        c.def("__str__", rule_str);
        c.bind();
    }
    {
        ClassStatement c(m, "SecurityGroupRules");
        c.annotate("inbound_list", "List[SecurityGroupRule]");
        nb::list inbound;
        inbound.append(global("SecurityGroupRule")(443, 443, "tcp", "Secure Http 443"));
        inbound.append(global("SecurityGroupRule")(22, 22, "tcp", "SSH Access"));
        c.attr("inbound_list", inbound);
        c.bind();
    }
    {
        ClassStatement c(m, "InstanceTemplate");
        c.annotate("DATE_FORMAT", "str");
        c.attr("DATE_FORMAT", nb::str("%Y-%m-%d_%H_%M_%S"))
            .attr("NAME_GROUP_PROCESSOR_TYPE_INDEX", nb::int_(0))
            .attr("NAME_GROUP_VERSION_INDEX", nb::int_(1))
            .attr("NAME_GROUP_MIN_APP_VERSION_INDEX", nb::int_(3))
            .attr("NAME_GROUP_REC_APP_VERSION_INDEX", nb::int_(5));
        c.cell(TemplateClass);
        c.def("__init__", template_init);
        c.def("__str__", template_str);
        c.def("friendly_name", friendly_name, Kind::property);
        c.def("create_from", template_create_from, Kind::static_method);
        c.bind();
    }
}

}  // namespace nvx::cloud_spec
