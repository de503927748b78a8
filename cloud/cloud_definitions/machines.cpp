// Worker machines and what they are launched with: CloudMachine and its three
// kinds, the security rules and the machine-image template, in the module's
// class order.
#include "cloud_definitions.hpp"
#include "operations.hpp"

namespace nvx::cloud_spec {
namespace {

using namespace ops;

// Looked up in the module on each call. A misspelt member name therefore shows up as an
// AttributeError when the line runs, not when the code is built.
nb::object state(const char* member) { return global("NodeState").attr(member); }
// The default state of every machine constructor: the member, read once as each class statement runs.
nb::object unknown_state() { return state("UNKNOWN"); }

// The `__class__` cells of the classes whose constructors reach their base through super().
ClassCell LocalMachineClass, AWSMachineClass, K8sMachineClass, TemplateClass;

// --- CloudMachine ------------------------------------------------------------

NVX_DEF(machine_init, "", (self), (region, "CloudRegion"), (instance_id, "str"),
        (instance_type_def, "Optional[CloudInstanceTypeDef]"), (uuid, "str"), (name, "str"), (dns_address, "str"),
        (port, "int", 443), (state, "NodeState", unknown_state()),
        (instance_profile_name, "Optional[str]", nvx::none_value), (key_pair_name, "Optional[str]", nvx::none_value),
        (instance_config, "Optional[CloudInstanceConfig]", nvx::none_value),
        (additional_params, "Optional[AdditionalParams]", nvx::none_value)) {
    set(self, "uuid", uuid);
    set(self, "instance_id", instance_id);
    set(self, "name", name);
    set(self, "region", region);
    set(self, "instance_type_def",
        truthy(instance_type_def) ? nb::borrow(instance_type_def)
                                  : global("CloudInstanceTypeDef").attr("get_empty_aws")());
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
    // A new machine starts as not ready, with `system_stat` None until it is assigned from outside
    // this constructor. A missing instance type was replaced by the result of get_empty_aws(), so
    // the functions that read attributes of `instance_type_def` do not meet None after
    // construction.
    return nb::none();
}

// `self.state` equals one of the named members.
bool state_is(nb::handle self, std::initializer_list<const char*> members) {
    // Read once, so all comparisons of one call judge the same value even if the state is assigned
    // meanwhile. Members are strings, so a plain "Running" stored in `state` compares equal to
    // RUNNING as well.
    nb::object current = get(self, "state");
    for (const char* m : members)
        if (eq(current, state(m))) return true;
    return false;
}
// Asks the Python property, so the answer comes from the machine's own class: K8sCloudMachine and
// LocalCloudMachine each replace the base's False.
bool is_k8s(nb::handle self) { return truthy(get(self, "is_k8s")); }

NVX_DEF(is_running, "bool", (self)) { return boolean(state_is(self, {"RUNNING"})); }
// Not the opposite of `is_active`: UNKNOWN, CAPACITY_NOT_AVAILABLE and FAILED are in neither list,
// so a machine in one of them answers False to both.
NVX_DEF(is_inactive, "bool", (self)) {
    return boolean(state_is(self, {"STOPPING", "STOPPED", "SHUTTING_DOWN", "TERMINATED"}));
}
NVX_DEF(is_active, "bool", (self)) { return boolean(state_is(self, {"STARTING", "RUNNING", "PENDING"})); }
NVX_DEF(is_terminated, "bool", (self)) { return boolean(state_is(self, {"TERMINATED"})); }
// Tests for the states that forbid it, so every other state allows termination, UNKNOWN and FAILED
// included. A state added to NodeState would be allowed too unless it is listed here.
NVX_DEF(can_be_terminated, "bool", (self)) { return boolean(!state_is(self, {"SHUTTING_DOWN", "TERMINATED"})); }
// Excludes Kubernetes workers before looking at the state. STOPPED is the only state that
// qualifies; a machine that is still STOPPING has to wait.
NVX_DEF(can_start, "bool", (self)) { return boolean(!is_k8s(self) && state_is(self, {"STOPPED"})); }
// Also bound as `can_reboot`, so a change to this condition changes both properties.
NVX_DEF(can_stop, "bool", (self)) { return boolean(!is_k8s(self) && state_is(self, {"RUNNING"})); }
// Has no Kubernetes test, unlike stopping and rebooting: a running Kubernetes worker can be reset
// although it cannot be stopped.
NVX_DEF(can_reset, "bool", (self)) { return boolean(state_is(self, {"RUNNING"})); }

NVX_DEF(machine_to_dict, "dict", (self)) {
    nb::dict d;
    // The region is nested as its own dict, so it must be an object with `to_dict`; None raises an
    // AttributeError here.
    d["region"] = get(self, "region").attr("to_dict")();
    d["instance_id"] = get(self, "instance_id");
    // The instance type is reduced to the two values that identify it, its cloud and its type
    // name, instead of being nested like the region.
    d["instance_type_cloud"] = get(get(self, "instance_type_def"), "cloud");
    d["instance_type_name"] = get(get(self, "instance_type_def"), "instance_type");
    d["uuid"] = get(self, "uuid");
    d["name"] = get(self, "name");
    d["dns_address"] = get(self, "dns_address");
    // NodeState's text is its title, so RUNNING is written as "Running", a form that
    // NodeState.from_value can turn back into the member.
    d["state"] = str(get(self, "state"));
    d["key_pair_name"] = get(self, "key_pair_name");
    // The statistics object itself goes into the dict, not a copy, so changing it through the dict
    // also changes the machine's.
    d["system_stat"] = get(self, "system_stat");
    return d;
}

// The getter and setter below work on `_ready`, which the constructor sets to False.
NVX_DEF(ready_get, "bool", (self)) { return get(self, "_ready"); }
NVX_DEF(ready_set, "", (self), (ready, "bool")) {
    set(self, "_ready", ready);
    return nb::none();
}

// An ordinary property and not an abstract one, so CloudMachine itself can still be constructed;
// the error comes only when the tier is asked for. The three kinds of machine below override it.
NVX_DEF(machine_is_free_tier, "bool", (self)) {
    raise(PyExc_NotImplementedError, "Child node class must implement free tier logic");
}

NVX_DEF(machine_str, "str", (self)) {
    return (Text() << "CloudMachine : instance_id : " << get(self, "instance_id")
                   << ", region : " << get(self, "region") << ", instance_type_def: " << get(self, "instance_type_def")
                   << ", state: " << get(self, "state"))
        .done();
}

NVX_DEF(ready_description, "str", (self)) { return nb::str(truthy(get(self, "ready")) ? "Ready" : "Not Ready"); }

// Each figure reads `system_stat` once and answers from that one dictionary.
NVX_DEF(processes_count, "Optional[int]", (self)) {
    nb::object stat = get(self, "system_stat");
    // The last argument `true` makes a false value count as missing, as noted at stat_int. An
    // empty process list therefore gives None and not 0.
    auto list = stat_value(stat, syscmd(this_module(), "PROCESS_MEMORY_LIST"), true);
    if (!list) return nb::none();
    return nb::int_(nb::len(*list));
}

NVX_DEF(max_process_count, "Optional[int]", (self)) {
    nb::object stat = get(self, "system_stat");
    // Passes `false`, unlike processes_count and stat_int: the dropping of false values is not
    // asked for here.
    auto value = stat_value(stat, syscmd(this_module(), "MAX_PROCESS_COUNT"), false);
    return value ? to_int(*value) : nb::none();
}

NVX_DEF(free_process_count, "Optional[int]", (self)) {
    // Both figures come from the properties above, so overrides in a subclass are respected. With
    // at most 20 processes and 3 listed the answer is 17. The result is not limited at zero and
    // turns negative if more are listed than the maximum.
    nb::object most = get(self, "max_process_count");
    nb::object used = get(self, "processes_count");
    if (most.is_none() || used.is_none()) return nb::none();
    return sub(most, used);
}

// For a region with the short name "east", a machine named "w1" and the instance id "i-1" the text
// is "east w1 (i-1)".
NVX_DEF(short_desc, "str", (self)) {
    return (Text() << formatted(get(get(self, "region"), "short_name")) << " " << formatted(get(self, "name")) << " ("
                   << formatted(get(self, "instance_id")) << ")")
        .done();
}

// Walks the reported list and stops at the first entry whose id equals `process_id`. The caller
// gets a pair in every case, so the result can be unpacked without testing it first.
NVX_DEF(process_stat, "Tuple[Optional[int], Optional[int]]", (self), (process_id, "int")) {
    nb::object stat = get(self, "system_stat");
    nb::str id_key("process_id"), memory_key("used_memory");
    if (auto list = stat_value(stat, syscmd(this_module(), "PROCESS_MEMORY_LIST"), true)) {
        for (nb::handle entry : *list) {
            check_signals();  // the list is the worker's, of any length
            // Tests for the key before reading it, so an entry without a process id is skipped
            // instead of raising and ending the search.
            if (!contains(entry, id_key) || !eq(entry[id_key], process_id)) continue;
            // A listed process without a memory figure gives (id, None). That differs from (None,
            // None), which means that no entry matched.
            nb::object memory = contains(entry, memory_key) ? to_int(entry[memory_key]) : nb::none();
            return nb::make_tuple(to_int(entry[id_key]), memory);
        }
    }
    return nb::make_tuple(nb::none(), nb::none());
}

// The integer under a statistics key; None when missing or false (0 gives None).
nb::object stat_int(nb::handle self, const char* key) {
    // Shared by the memory, disk and CPU figures below. Each call reads `system_stat` afresh, so
    // two figures asked for one after the other may come from different reports.
    nb::object stat = get(self, "system_stat");
    auto value = stat_value(stat, syscmd(this_module(), key), true);
    return value ? to_int(*value) : nb::none();
}

// 1024 to the third power: the memory figures in GB are binary gigabytes.
constexpr long long GiB = 1073741824;

NVX_DEF(free_mem_bytes, "Optional[int]", (self)) { return stat_int(self, "FREE_MEMORY"); }
NVX_DEF(free_mem_gb, "Optional[float]", (self)) {
    nb::object bytes = get(self, "free_mem_bytes");
    // Covers both None and zero, so the division below is given only a real figure.
    if (!truthy(bytes)) return nb::none();
    // For 1700000000 bytes the quotient is about 1.583, which gives 1.6. Less than about 0.05 GiB
    // rounds to 0.0, which is still a figure and not None.
    return round_to(div(bytes, nb::int_(GiB)), 1);
}

// A figure of the instance type; None without one.
nb::object type_figure(nb::handle self, const char* name) {
    // Needed although the constructor fills in a type, because `instance_type_def` is a plain
    // attribute that may be set to None later.
    nb::object type = get(self, "instance_type_def");
    return type.is_none() ? nb::none() : get(type, name);
}
// Comes from the instance type and not from the running machine. LocalCloudMachine replaces this
// and `cpu_cores` with reported figures but inherits `gpu_cores`.
NVX_DEF(total_mem_gb, "Optional[float]", (self)) { return type_figure(self, "memory_gb"); }
NVX_DEF(cpu_cores, "Optional[float]", (self)) { return type_figure(self, "cpu_cores"); }
NVX_DEF(gpu_cores, "Optional[float]", (self)) {
    nb::object cores = type_figure(self, "gpu_cores");
    // None is passed through untouched, since converting it to a float would raise a TypeError.
    return cores.is_none() ? cores : to_float(cores);
}

NVX_DEF(free_mem_percentage, "Optional[float]", (self)) {
    // Read through the property, so this one function serves all kinds: a LocalCloudMachine
    // measures against its reported memory, the others against that of their instance type.
    nb::object total = get(self, "total_mem_gb");
    // Guards the division: an unknown, zero or negative total gives None. The None test has to
    // come first, because None cannot be compared with 0.
    if (total.is_none() || !greater(total, nb::int_(0))) return nb::none();
    nb::object free = get(self, "free_mem_gb");
    if (free.is_none()) return nb::none();
    // With 5.3 free of 16 the quotient is 33.125, returned as 33.0: a whole number, but of type
    // float. The free figure was already rounded to one decimal, so on small totals the percentage
    // moves in visible steps.
    return to_float(round_whole(div(mul(free, nb::int_(100)), total)));
}

NVX_DEF(disk_total, "Optional[int]", (self)) { return stat_int(self, "DISK_TOTAL"); }
NVX_DEF(disk_free, "Optional[int]", (self)) { return stat_int(self, "DISK_FREE"); }
NVX_DEF(disk_free_percentage, "Optional[float]", (self)) {
    nb::object free = get(self, "disk_free");
    nb::object total = get(self, "disk_total");
    // stat_int gives None for a reported 0, so a disk size of 0 ends here instead of reaching the
    // division. For the same reason a disk reported with 0 bytes free gives None and not 0.0.
    if (free.is_none() || total.is_none()) return nb::none();
    // Not rounded, unlike the memory percentage: 30 free of 120 gives 25.0, and 1 of 3 gives 33.33
    // with all its further digits.
    return div(mul(free, nb::int_(100)), total);
}

// Identity is the instance id alone. Two objects for the same instance are equal even when their
// state, address or class differ, as long as both derive from CloudMachine; anything else compares
// as False.
NVX_DEF(machine_eq, "bool", (self), (other, "object")) {
    if (!is_instance(other, global("CloudMachine"))) return nb::bool_(false);
    return boolean(eq(get(self, "instance_id"), get(other, "instance_id")));
}

NVX_DEF(has_local_dns, "bool", (self)) {
    // Only these prefixes count, not the whole private ranges (10.1.2.3 is not local).
    nb::tuple prefixes = nb::make_tuple("local", "127.0", "10.0", "172.16", "192.168");
    return boolean(truthy(get(self, "dns_address").attr("startswith")(prefixes)));
}

// Takes the same argument as k8s_token, so a caller can ask any machine for a token without
// knowing its kind; here the argument is ignored.
NVX_DEF(no_token, "Optional[str]", (self), (token_validity_sec, "Optional[int]", nvx::none_value)) {
    return nb::none();
}

// --- LocalCloudMachine ------------------------------------------------------

NVX_DEF(local_machine_init, "", (self), (region, "Optional[CloudRegion]", nvx::none_value),
        (instance_id, "Optional[str]", nvx::none_value),
        (instance_type_def, "Optional[CloudInstanceTypeDef]", nvx::none_value), (uuid, "", "localhost"),
        (name, "", "localhost"), (dns_address, "str", "localhost"), (port, "int", 80),
        (state, "NodeState", unknown_state()), (use_proxy, "", false),
        (instance_config, "Optional[CloudInstanceConfig]", nvx::none_value),
        (additional_params, "Optional[AdditionalParams]", nvx::none_value)) {
    // Any false value, not only None, selects the local container region.
    if (!truthy(region)) region = cloud::find_region(nb::str("local"), nb::str("container"));
    nb::object type = nb::borrow(instance_type_def);
    // Resolved here so that the base constructor receives the local container type; a false type
    // passed on would be replaced there by the empty AWS type.
    if (!truthy(type)) type = global("CloudInstances").attr("find")("local", "local.container");
    // The id is taken from the argument, then from the environment variable, then set to
    // "localhost". Only None starts this search, so an empty string passed by the caller is kept.
    if (instance_id.is_none()) {
        auto from_env = getenv("K8S_WORKER_NODE_INSTANCE_ID");
        instance_id = from_env ? nb::object(*from_env) : nb::object(nb::str("localhost"));
    }
    // Starts the method lookup after LocalCloudMachine, as super() does in Python. Going by the
    // object's own class would make a subclass call this constructor again without end. The call
    // must precede the port override below, because the base constructor also writes `port`.
    super_init(LocalMachineClass,
               self)("region"_a = region, "instance_id"_a = instance_id, "instance_type_def"_a = type, "uuid"_a = uuid,
                     "name"_a = name, "dns_address"_a = dns_address, "port"_a = port, "state"_a = state,
                     "instance_config"_a = instance_config, "additional_params"_a = additional_params);
    set(self, "use_proxy", use_proxy);
    // Without the proxy the worker service is reached directly on its internal range.
    if (!truthy(use_proxy)) set(self, "port", syscmd(this_module(), "INTERNAL_PORT_RANGE_BEGIN"));
    // The `port` argument, 80 by default, therefore lasts only when the proxy is used; without it
    // the value has just been replaced.
    return nb::none();
}

// Defined for LocalCloudMachine only. The other kinds know their total memory through the instance
// type, in GB.
NVX_DEF(total_mem_bytes, "Optional[int]", (self)) { return stat_int(self, "TOTAL_MEMORY"); }
NVX_DEF(local_total_mem_gb, "Optional[float]", (self)) {
    nb::object bytes = get(self, "total_mem_bytes");
    if (!truthy(bytes)) return nb::none();
    // Two decimals here against one for the free memory: 8000000000 bytes give about 7.4506 and so
    // 7.45.
    return round_to(div(bytes, nb::int_(GiB)), 2);
}
NVX_DEF(local_cpu_cores, "Optional[int]", (self)) { return stat_int(self, "CPU_CORES"); }
// Kubernetes sets this variable in the containers it starts. It is looked up on each access, and
// through is_k8s() it also decides `can_start` and `can_stop` for the local machine.
NVX_DEF(local_is_k8s, "bool", (self)) { return boolean(has_env("KUBERNETES_SERVICE_HOST")); }

// --- AWSCloudMachine ----------------------------------------------------------

NVX_DEF(aws_machine_init, "", (self), (region, "CloudRegion"), (instance_id, "str"),
        (instance_type_def, "CloudInstanceTypeDef"), (uuid, "str"), (name, "str"), (dns_address, "str"),
        (state, "NodeState", unknown_state()), (instance_profile_name, "Optional[str]", nvx::none_value),
        (key_pair_name, "Optional[str]", nvx::none_value),
        (instance_config, "Optional[CloudInstanceConfig]", nvx::none_value),
        (additional_params, "Optional[AdditionalParams]", nvx::none_value)) {
    // Runs before any attribute is set, so a region of another cloud never yields a half-built
    // machine. The comparison is exact, in upper case.
    check_that([&] { return eq(get(region, "cloud"), "AWS"); });
    // There is no port parameter, so the base constructor's default of 443 applies.
    super_init(AWSMachineClass,
               self)("region"_a = region, "instance_id"_a = instance_id, "instance_type_def"_a = instance_type_def,
                     "uuid"_a = uuid, "name"_a = name, "dns_address"_a = dns_address, "state"_a = state,
                     "instance_profile_name"_a = instance_profile_name, "key_pair_name"_a = key_pair_name,
                     "instance_config"_a = instance_config, "additional_params"_a = additional_params);
    return nb::none();
}

// Passes on the instance type's own answer, replacing the base property that raises.
NVX_DEF(aws_is_free_tier, "bool", (self)) { return get(get(self, "instance_type_def"), "is_free_tier"); }

// --- K8sCloudMachine ------------------------------------------------------------

NVX_DEF(k8s_machine_init, "", (self), (region, "CloudRegion"), (instance_id, "str"),
        (instance_type_def, "Optional[CloudInstanceTypeDef]"), (uuid, "str"), (name, "str"), (dns_address, "str"),
        (token_desk, "K8sTokenManager"), (port, "int", 443), (state, "NodeState", unknown_state()),
        (instance_profile_name, "Optional[str]", nvx::none_value), (key_pair_name, "Optional[str]", nvx::none_value),
        (instance_config, "Optional[CloudInstanceConfig]", nvx::none_value),
        (additional_params, "Optional[AdditionalParams]", nvx::none_value)) {
    // The token manager is not among these arguments because the base class has no such parameter;
    // it is set on the object once this call returns.
    super_init(K8sMachineClass, self)(
        "region"_a = region, "instance_id"_a = instance_id, "instance_type_def"_a = instance_type_def, "uuid"_a = uuid,
        "name"_a = name, "dns_address"_a = dns_address, "port"_a = port, "state"_a = state,
        "instance_profile_name"_a = instance_profile_name, "key_pair_name"_a = key_pair_name,
        "instance_config"_a = instance_config, "additional_params"_a = additional_params);
    set(self, "token_desk", token_desk);
    return nb::none();
}

// Replaces the base method that answers None. The token manager is tested here and not in the
// constructor, so a machine can be built without one and fails only when a token is requested.
NVX_DEF(k8s_token, "Optional[str]", (self), (token_validity_sec, "Optional[int]", nvx::none_value)) {
    check_that([&] { return truthy(get(self, "token_desk")); },
               "k8s Worker manager does not have a token manager but was asked for a token");
    // The validity is handed on as given. None is passed through too, which leaves the lifetime to
    // the token manager.
    return get(self, "token_desk").attr("get_access_token")(token_validity_sec);
}

// --- SecurityGroupRule -----------------------------------------------------------

NVX_DEF(rule_init, "", (self), (from_port, "int"), (to_port, "int"), (ip_protocol, "str"),
        (description, "Optional[str]", nvx::none_value)) {
    set(self, "from_port", from_port);
    set(self, "to_port", to_port);
    set(self, "ip_protocol", ip_protocol);
    set(self, "description", description);
    return nb::none();
}

// Something that is not a SecurityGroupRule compares as False instead of raising, so rules can be
// looked up in a mixed list.
NVX_DEF(rule_eq, "bool", (self), (other)) {
    if (!is_instance(other, global("SecurityGroupRule"))) return nb::bool_(false);
    // The description is not compared: a rule read from EC2 has none.
    for (const char* field : {"from_port", "to_port", "ip_protocol"})
        if (!eq(get(self, field), get(other, field))) return nb::bool_(false);
    // Reached when both ports and the protocol agree: (22, 22, "tcp", "SSH Access") equals (22,
    // 22, "tcp") without a description. Values are compared as stored, so "tcp" and "TCP" differ.
    return nb::bool_(true);
}

NVX_DEF(rule_str, "str", (self)) {
    return (Text() << "SecurityGroupRule : from_port : " << get(self, "from_port")
                   << " , to_port: " << get(self, "to_port") << " , ip_protocol : " << get(self, "ip_protocol")
                   << " , description: " << get(self, "description"))
        .done();
}

// --- InstanceTemplate ---------------------------------------------------------

NVX_DEF(template_init, "None", (self), (instance_template_id, "str"), (region, "CloudRegion"),
        (name, "Optional[str]", nvx::none_value), (created_date, "Optional[datetime]", nvx::none_value),
        (is_gpu, "bool", false), (version, "Optional[str]", nvx::none_value),
        (min_app_version, "Optional[str]", nvx::none_value), (rec_app_version, "Optional[str]", nvx::none_value),
        (startup_script, "str", ""), (order, "Optional[int]", -1000000), (description, "str", "")) {
    // The class lists no bases of its own, so this normally reaches object's constructor, which
    // takes no arguments. The call still matters when a subclass adds further bases, as it keeps
    // the chain of constructors whole.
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
    // By now an empty name has been replaced by the template id, and a missing date by the time of
    // this call, so neither attribute is left empty unless the id itself is.
    return nb::none();
}

NVX_DEF(template_str, "str", (self)) {
    return (Text() << "InstanceTemplate: id:" << get(self, "instance_template_id")
                   << ",  version : " << get(self, "version") << " ,  name: " << get(self, "name"))
        .done();
}

// The constructor falls back to the template id when no name is given, so this shows the id in
// that case.
NVX_DEF(friendly_name, "str", (self)) { return get(self, "name"); }

// Has seven groups, since each version number contains an inner group for its repeated dotted
// part. For CPU or GPU followed by 1.2, 3.0.1 and 3.1, findall gives ("GPU", "1.2", ".2", "3.0.1",
// ".1", "3.1", ".1"), so the useful positions are 0, 1, 3 and 5. A version needs at least one dot:
// "7" alone does not match.
const char* const IMAGE_NAME_PATTERN =
    "NORVANE_AI_(CPU|GPU)_v_([0-9]+(\\.[0-9]+)+)_min_app_v_([0-9]+(\\.[0-9]+)+)_rec_app_v_([0-9]+(\\.[0-9]+)+)";
// One group only, so findall gives a list of strings and not of tuples. Its shape of three fields
// joined by dashes and three by underscores has to stay in step with DATE_FORMAT, which parses the
// match.
const char* const IMAGE_DATE_PATTERN = "(\\d+-\\d+-\\d+_\\d+_\\d+_\\d+)";

// Splits the image name at the space, tries the date, then takes the versions from the first part.
// Which result follows depends on how the name fails: "image" has no second part, raises inside
// the block and ends as a bare template, while "image x" splits well but matches no pattern and
// gives None.
NVX_DEF(template_create_from, "Optional['InstanceTemplate']", (image_template_id, "str"), (image_template_name, "str"),
        (creation_date, "datetime"), (region, "CloudRegion")) {
    nb::handle id = image_template_id, image_name = image_template_name;
    // Starts as the caller's date and is replaced only once a date from the name has been parsed
    // completely.
    nb::object created = nb::borrow(creation_date);
    nb::object cls = global("InstanceTemplate");
    try {
        nb::object pieces = image_name.attr("split")(" ");
        nb::object name_part = pieces[nb::int_(0)];
        // A name without a space has no second piece. The IndexError raised here goes to the
        // handler at the end, which leads to the bare template.
        nb::object date_part = pieces[nb::int_(1)];
        nb::object re = import_module("re");
        // A date that cannot be read leaves the caller's date.
        or_else_with(
            [&] {
                // Finds the date anywhere in the second piece. With no match the list is empty and
                // the caller's date stays.
                nb::object dates = re.attr("findall")(IMAGE_DATE_PATTERN, date_part);
                // The pattern checks only for digits, so a month of 13 gets this far and strptime
                // raises. The assignment has not happened by then, and the empty handler below
                // drops the error.
                if (truthy(dates))
                    created = global("datetime").attr("strptime")(dates[nb::int_(0)], get(cls, "DATE_FORMAT"));
            },
            [](nb::python_error&) {});
        nb::object matches = re.attr("findall")(IMAGE_NAME_PATTERN, name_part);
        // A name that could be split but carries no versions is not treated as one of these
        // templates: the caller gets None and should be ready to skip it.
        if (!truthy(matches)) return nb::none();
        nb::object groups = matches[nb::int_(0)];
        // The positions are read from the class by name, so the constants set in define_machines
        // and the groups of the pattern have to be changed together.
        auto group = [&](const char* index) -> nb::object { return groups[get(cls, index)]; };
        // The pattern admits only CPU or GPU here, so False always means CPU.
        bool is_gpu = eq(group("NAME_GROUP_PROCESSOR_TYPE_INDEX"), "GPU");
        // Still inside the try block, so an ordinary error raised while building this template
        // also ends in the bare one below.
        return cls("instance_template_id"_a = id, "region"_a = region, "name"_a = image_name,
                   "created_date"_a = created, "is_gpu"_a = is_gpu, "version"_a = group("NAME_GROUP_VERSION_INDEX"),
                   "min_app_version"_a = group("NAME_GROUP_MIN_APP_VERSION_INDEX"),
                   "rec_app_version"_a = group("NAME_GROUP_REC_APP_VERSION_INDEX"));
    } catch (nb::python_error& e) {
        // Errors that this call does not rethrow fall through to the return below it.
        rethrow_unless_ordinary(e);
    }
    // Any other name: a bare template, the failure not reported.
    return cls("instance_template_id"_a = id, "region"_a = region, "name"_a = image_name, "created_date"_a = created);
}

}  // namespace

// Needs NodeState in the module already, because the default states are read while the class
// statements run; define_credentials therefore has to come first. Within this function
// CloudMachine must be bound before the three kinds that name it as their base, and
// SecurityGroupRule before the list that creates its instances.
void define_machines(nb::module_& m) {
    {
        ClassStatement c(m, "CloudMachine", {global("ABC")},
                         "A worker machine of a region: its identity, type, address and state, and the system\n"
                         "figures its worker service last reported (`system_stat`).");
        c.def("__init__", "machine_init"_def);
        c.def("is_running", Kind::property, "Whether the machine's state is RUNNING.");
        c.def("is_inactive", Kind::property, "Whether the machine is stopping, stopped, shutting down or terminated.");
        c.def("is_active", Kind::property, "Whether the machine is starting, pending or running.");
        c.def("is_terminated", Kind::property, "Whether the machine's state is TERMINATED.");
        c.def("can_be_terminated", Kind::property,
              "Whether the machine may be terminated: it is not shutting down or terminated already.");
        c.def("can_start", Kind::property, "Whether the machine may be started: a stopped machine, not of Kubernetes.");
        c.def("can_stop", Kind::property, "Whether the machine may be stopped: a running machine, not of Kubernetes.");
        // Bound to the definition of `can_stop`, as both have the same condition.
        c.def("can_reboot", "can_stop"_def, Kind::property,
              "Whether the machine may be rebooted: a running machine, not of Kubernetes.");
        c.def("can_reset", Kind::property, "Whether the machine may be reset: a running machine.");
        c.def("to_dict", "machine_to_dict"_def,
              "Return the machine as a dict: region, instance id, instance type's cloud and name, uuid, name,\n"
              "DNS address, state (as text), key pair name and system statistics.");
        c.def("ready", "ready_get"_def, Kind::property, "Whether the machine's worker service is ready; settable.");
        // Makes `ready` assignable; both halves share the `_ready` field, and
        // `get_ready_description` reads the result through the property.
        c.setter("ready", "ready_set"_def);
        c.def("is_free_tier", "machine_is_free_tier"_def, Kind::property,
              "Whether the machine's type is of the cloud's free tier.\n\n"
              "Raises NotImplementedError on the base class; each kind of machine answers.");
        c.def("__str__", "machine_str"_def);
        c.def("get_ready_description", "ready_description"_def, "Return \"Ready\" or \"Not Ready\" after `ready`.");
        c.def("processes_count", Kind::property,
              "The number of processes in the last system statistics, or None without them.");
        c.def("max_process_count", Kind::property,
              "The most processes the worker runs, from the last system statistics, or None.");
        c.def("free_process_count", Kind::property,
              "How many more processes the worker may run (most less running), or None when unknown.");
        c.def("short_desc", Kind::property,
              "A short text naming the machine: region's short name, name and instance id.");
        c.def("get_process_stat", "process_stat"_def,
              "Return (process id, used memory) of the worker process `process_id` from the last system\n"
              "statistics; (None, None) when it is not listed.");
        c.def("free_mem_bytes", Kind::property, "The free memory in bytes from the last system statistics, or None.");
        c.def("free_mem_gb", Kind::property, "The free memory in GiB rounded to one decimal, or None.");
        c.def("total_mem_gb", Kind::property, "The memory of the machine's instance type in GB, or None without one.");
        c.def("cpu_cores", Kind::property, "The CPU cores of the machine's instance type, or None without one.");
        c.def("gpu_cores", Kind::property, "The GPU cores of the machine's instance type as a float, or None.");
        c.def("free_mem_percentage", Kind::property,
              "The free memory as a whole percentage of the total, or None when either is unknown.");
        c.def("disk_total", Kind::property, "The disk size in bytes from the last system statistics, or None.");
        c.def("disk_free", Kind::property, "The free disk space in bytes from the last system statistics, or None.");
        c.def("disk_free_percentage", Kind::property,
              "The free disk space as a percentage of the disk size, or None when either is unknown.");
        c.def("__eq__", "machine_eq"_def);
        c.def("has_local_dns",
              "Return whether the DNS address is a local one (\"local\", \"127.0\", \"10.0\", \"172.16\" or\n"
              "\"192.168\" at its start).");
        // This flag and the two after it are False in the base class. LocalCloudMachine turns on
        // this one, AWSCloudMachine `is_aws_ami` and K8sCloudMachine `is_k8s`; the local machine
        // decides `is_k8s` by its environment.
        c.def("is_local_container", "always_false"_def, Kind::property,
              "Whether the machine is the local container the code runs in.");
        c.def("is_aws_ami", "always_false"_def, Kind::property, "Whether the machine is an AWS EC2 instance.");
        c.def("is_k8s", "always_false"_def, Kind::property, "Whether the machine is a worker of a Kubernetes region.");
        c.def("get_jwt_access_token", "no_token"_def,
              "Return an access token for the machine's worker service; None here (a Kubernetes worker\n"
              "answers its token manager's).");
        c.bind();
    }
    {
        ClassStatement c(m, "LocalCloudMachine", {global("CloudMachine")},
                         "\n    Used for code that runs inside a K8s Worker\n    ");
        // Ties the cell to the class being built. The constructor passes that cell to super_init,
        // so it must be filled before the first instance is made; the other classes with a cell
        // follow the same rule.
        c.cell(LocalMachineClass);
        c.def("__init__", "local_machine_init"_def);
        c.def("is_free_tier", "always_false"_def, Kind::property,
              "Always False: the local machine is of no free tier.");
        c.def("total_mem_bytes", Kind::property, "The total memory in bytes from the last system statistics, or None.");
        // Replaces the base's figure under the same name, which is how the inherited
        // `free_mem_percentage` comes to use the reported memory.
        c.def("total_mem_gb", "local_total_mem_gb"_def, Kind::property,
              "The total memory in GiB from the last system statistics, rounded to two decimals, or None.");
        c.def("cpu_cores", "local_cpu_cores"_def, Kind::property,
              "The CPU cores from the last system statistics, or None.");
        c.def("is_local_container", "always_true"_def, Kind::property,
              "Always True: the machine is the container the code runs in.");
        c.def("is_k8s", "local_is_k8s"_def, Kind::property,
              "Whether the code runs inside Kubernetes (KUBERNETES_SERVICE_HOST is set).");
        c.bind();
    }
    {
        ClassStatement c(m, "AWSCloudMachine", {global("CloudMachine")}, "An AWS EC2 instance running a worker.");
        c.cell(AWSMachineClass);
        c.def("__init__", "aws_machine_init"_def);
        c.def("is_free_tier", "aws_is_free_tier"_def, Kind::property,
              "Whether the instance type is AWS's free-tier t3.micro.");
        c.def("is_aws_ami", "always_true"_def, Kind::property, "Always True: the machine is an AWS EC2 instance.");
        c.bind();
    }
    {
        ClassStatement c(m, "K8sCloudMachine", {global("CloudMachine")},
                         "A worker of a Kubernetes region, reached with the region's access tokens.");
        c.cell(K8sMachineClass);
        c.def("__init__", "k8s_machine_init"_def);
        c.def("is_free_tier", "always_false"_def, Kind::property,
              "Always False: a Kubernetes worker is of no free tier.");
        c.def("is_k8s", "always_true"_def, Kind::property,
              "Always True: the machine is a worker of a Kubernetes region.");
        c.def("get_jwt_access_token", "k8s_token"_def,
              "Return an access token from the machine's token manager, valid `token_validity_sec` seconds\n"
              "when given.\n\n"
              "Raises AssertionError when the machine has no token manager.");
        c.bind();
    }
    {
        ClassStatement c(m, "SecurityGroupRule", {},
                         "An inbound rule of a machine's security group: port range, IP protocol and description.\n"
                         "Rules compare equal on ports and protocol, not on the description.");
        c.def("__init__", "rule_init"_def);
        c.def("__eq__", "rule_eq"_def);
        c.def("__str__", "rule_str"_def);
        c.bind();
    }
    {
        ClassStatement c(m, "SecurityGroupRules", {},
                         "The default inbound rules of a worker's security group (`inbound_list`): HTTPS on 443\n"
                         "and SSH on 22.");
        c.annotate("inbound_list", "List[SecurityGroupRule]");
        // A single list stored on the class and shared by everyone who reads it: appending to
        // `inbound_list` in one place changes the defaults for all. Copy it before adding rules
        // for one machine.
        nb::list inbound;
        // Equal first and last ports make a range of exactly one port.
        inbound.append(global("SecurityGroupRule")(443, 443, "tcp", "Secure Http 443"));
        inbound.append(global("SecurityGroupRule")(22, 22, "tcp", "SSH Access"));
        c.attr("inbound_list", inbound);
        c.bind();
    }
    {
        ClassStatement c(
            m, "InstanceTemplate", {},
            "A machine-image template workers are launched from: its id, region, name, creation date,\n"
            "processor kind, version, the least and recommended application versions and start-up script.");
        c.annotate("DATE_FORMAT", "str");
        // template_create_from reads these through the class when it runs. The indexes count the
        // groups of IMAGE_NAME_PATTERN from zero; 2, 4 and 6 are the inner dotted parts and have
        // no constant. Another pair of parentheses in the pattern would shift the numbers after
        // it.
        c.attr("DATE_FORMAT", nb::str("%Y-%m-%d_%H_%M_%S"))
            .attr("NAME_GROUP_PROCESSOR_TYPE_INDEX", nb::int_(0))
            .attr("NAME_GROUP_VERSION_INDEX", nb::int_(1))
            .attr("NAME_GROUP_MIN_APP_VERSION_INDEX", nb::int_(3))
            .attr("NAME_GROUP_REC_APP_VERSION_INDEX", nb::int_(5));
        // Needed although no base is listed, since template_init also calls super_init with this
        // cell.
        c.cell(TemplateClass);
        c.def("__init__", "template_init"_def);
        c.def("__str__", "template_str"_def);
        c.def("friendly_name", Kind::property, "The template's name, shown to the user.");
        c.def("create_from", "template_create_from"_def, Kind::static_method,
              "Make a template from a machine image's id, name (\"<image name> <date>\"), creation date and region.\n\n"
              "The processor kind and versions are read from the image name; the date in the name, when it\n"
              "reads, replaces `creation_date`. Returns None when the name has no such versions, and a bare\n"
              "template when the name cannot be read at all.");
        c.bind();
    }
}

}  // namespace nvx::cloud_spec
