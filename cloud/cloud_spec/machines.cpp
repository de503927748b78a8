// Worker machines and what they are launched with: CloudMachine and its three
// kinds, the security rules and the machine-image template, in the module's
// class order.
#include "cloud_definitions.hpp"
#include "operations.hpp"

namespace nvx::cloud_spec {
namespace {

using namespace ops;

// Looks the member up by name at each call; a name that NodeState lacks raises AttributeError.
nb::object state(const char* member) { return global("NodeState").attr(member); }

// The `__class__` cells of the classes whose constructors reach their base through super().
ClassCell LocalMachineClass, AWSMachineClass, K8sMachineClass, TemplateClass;

// --- CloudMachine ------------------------------------------------------------

nb::object machine_init(const Args& a) {
    // The indices follow the parameter list in define_machines: a[1] region, a[2] instance id,
    // a[3] type, up to a[12] additional parameters. A missing type is replaced by the empty AWS
    // definition, so machine_to_dict can read its fields. A new machine starts not ready and with
    // system_stat None, until other code stores a status in it.
    nb::handle self = a[0];
    set(self, "uuid", a[4]);
    set(self, "instance_id", a[2]);
    set(self, "name", a[5]);
    set(self, "region", a[1]);
    set(self, "instance_type_def",
        truthy(a[3]) ? nb::borrow(a[3]) : global("CloudInstanceTypeDef").attr("get_empty_aws")());
    set(self, "dns_address", a[6]);
    set(self, "state", a[8]);
    set(self, "instance_profile_name", a[9]);
    set(self, "key_pair_name", a[10]);
    set(self, "port", a[7]);
    set(self, "_ready", nb::bool_(false));
    set(self, "system_stat", nb::none());
    set(self, "version", nb::none());
    set(self, "process_id_list", nb::list());
    set(self, "instance_config", a[11]);
    set(self, "additional_params", a[12]);
    return nb::none();
}

// `self.state` equals one of the named members.
bool state_is(nb::handle self, std::initializer_list<const char*> members) {
    // The state is read once, so every comparison sees the same value. Members are strings, so a
    // state held as the plain text "Running" also equals RUNNING.
    nb::object current = get(self, "state");
    for (const char* m : members)
        if (eq(current, state(m))) return true;
    return false;
}
// Asks the Python property, so the answer comes from the subclass: false for the base, true for
// K8sCloudMachine, and dependent on the environment for LocalCloudMachine.
bool is_k8s(nb::handle self) { return truthy(get(self, "is_k8s")); }

nb::object is_running(const Args& a) { return boolean(state_is(a[0], {"RUNNING"})); }
nb::object is_inactive(const Args& a) {
    // Not the opposite of is_active: UNKNOWN, FAILED and CAPACITY_NOT_AVAILABLE belong to neither
    // group, so both properties are false for them.
    return boolean(state_is(a[0], {"STOPPING", "STOPPED", "SHUTTING_DOWN", "TERMINATED"}));
}
nb::object is_active(const Args& a) { return boolean(state_is(a[0], {"STARTING", "RUNNING", "PENDING"})); }
nb::object is_terminated(const Args& a) { return boolean(state_is(a[0], {"TERMINATED"})); }
// Names the two states that rule termination out instead of those that allow it, so UNKNOWN,
// FAILED and STOPPED machines can be terminated too.
nb::object can_be_terminated(const Args& a) { return boolean(!state_is(a[0], {"SHUTTING_DOWN", "TERMINATED"})); }
// Kubernetes workers are excluded from start and stop whatever their state; for the others, start
// needs exactly STOPPED and stop exactly RUNNING.
nb::object can_start(const Args& a) { return boolean(!is_k8s(a[0]) && state_is(a[0], {"STOPPED"})); }
nb::object can_stop(const Args& a) { return boolean(!is_k8s(a[0]) && state_is(a[0], {"RUNNING"})); }
// Tests the state alone, so a running Kubernetes worker can be reset although it cannot be
// stopped.
nb::object can_reset(const Args& a) { return boolean(state_is(a[0], {"RUNNING"})); }

nb::object machine_to_dict(const Args& a) {
    nb::handle self = a[0];
    nb::dict d;
    // The region must be an object with its own to_dict; a machine whose region is None fails
    // here.
    d["region"] = get(self, "region").attr("to_dict")();
    d["instance_id"] = get(self, "instance_id");
    // The type definition is flattened to its cloud and its type name, two values that identify it
    // without carrying the whole object.
    d["instance_type_cloud"] = get(get(self, "instance_type_def"), "cloud");
    d["instance_type_name"] = get(get(self, "instance_type_def"), "instance_type");
    d["uuid"] = get(self, "uuid");
    d["name"] = get(self, "name");
    d["dns_address"] = get(self, "dns_address");
    // Gives the state's title, for example "Shutting-down", which NodeState.from_value can turn
    // back into the member.
    d["state"] = str(get(self, "state"));
    d["key_pair_name"] = get(self, "key_pair_name");
    // The statistics are put in as they are, not copied, so the result shares that object with the
    // machine.
    d["system_stat"] = get(self, "system_stat");
    return d;
}

// Getter and setter of the ready property work on _ready alone; nothing here derives it from the
// state, so a RUNNING machine can still be not ready.
nb::object ready_get(const Args& a) { return get(a[0], "_ready"); }
nb::object ready_set(const Args& a) {
    set(a[0], "_ready", a[1]);
    return nb::none();
}

nb::object machine_is_free_tier(const Args&) {
    // The property is not abstract, so a plain CloudMachine can be created and fails only when
    // this is read. The three subclasses each replace it.
    raise(PyExc_NotImplementedError, "Child node class must implement free tier logic");
}

nb::object machine_str(const Args& a) {
    nb::handle self = a[0];
    return (Text() << "CloudMachine : instance_id : " << get(self, "instance_id") << ", region : "
                   << get(self, "region") << ", instance_type_def: " << get(self, "instance_type_def")
                   << ", state: " << get(self, "state"))
        .done();
}

nb::object ready_description(const Args& a) {
    // Reads the property, not the _ready field, so a subclass with its own idea of ready is
    // described correctly.
    return nb::str(truthy(get(a[0], "ready")) ? "Ready" : "Not Ready");
}

// Each figure reads `system_stat` once and answers from that one dictionary.
nb::object processes_count(const Args& a) {
    nb::object stat = get(a[0], "system_stat");
    // The true flag makes a false value count as missing, as for stat_int below, so an empty list
    // yields None and not 0.
    auto list = stat_value(stat, syscmd(Module, "PROCESS_MEMORY_LIST"), true);
    if (!list) return nb::none();
    return nb::int_(nb::len(*list));
}

nb::object max_process_count(const Args& a) {
    nb::object stat = get(a[0], "system_stat");
    // The flag is false here, unlike in the other figures, so a limit of 0 is not treated as
    // missing.
    auto value = stat_value(stat, syscmd(Module, "MAX_PROCESS_COUNT"), false);
    return value ? to_int(*value) : nb::none();
}

nb::object free_process_count(const Args& a) {
    nb::object most = get(a[0], "max_process_count");
    nb::object used = get(a[0], "processes_count");
    // Both figures are needed: an unknown count must not pass for zero used processes. With a
    // limit of 10 and 3 processes the answer is 7; the difference is not clamped, so more
    // processes than the limit give a negative number.
    if (most.is_none() || used.is_none()) return nb::none();
    return sub(most, used);
}

nb::object short_desc(const Args& a) {
    nb::handle self = a[0];
    // For a region with short name "Oregon", a machine named w1 with id i-1 reads "Oregon w1
    // (i-1)".
    return (Text() << formatted(get(get(self, "region"), "short_name")) << " " << formatted(get(self, "name"))
                   << " (" << formatted(get(self, "instance_id")) << ")")
        .done();
}

// Searches the reported process list for the id in a[1] and returns a pair of id and used memory.
// The first matching entry wins.
nb::object process_stat(const Args& a) {
    nb::object stat = get(a[0], "system_stat");
    nb::str id_key("process_id"), memory_key("used_memory");
    if (auto list = stat_value(stat, syscmd(Module, "PROCESS_MEMORY_LIST"), true)) {
        for (nb::handle entry : *list) {
            check_signals();  // the list is the worker's, of any length
            // The key test must come first, because indexing an entry without process_id would
            // raise; such entries are skipped.
            if (!contains(entry, id_key) || !eq(entry[id_key], a[1])) continue;
            // A process can be found without a memory figure. The pair then holds its id and None,
            // which a caller can tell from a process that was not found.
            nb::object memory = contains(entry, memory_key) ? to_int(entry[memory_key]) : nb::none();
            return nb::make_tuple(to_int(entry[id_key]), memory);
        }
    }
    // No statistics list and no matching entry both end here. The result is still a pair, so
    // callers can always unpack it.
    return nb::make_tuple(nb::none(), nb::none());
}

// The integer under a statistics key; None when missing or false (0 gives None).
nb::object stat_int(nb::handle self, const char* key) {
    nb::object stat = get(self, "system_stat");
    auto value = stat_value(stat, syscmd(Module, key), true);
    return value ? to_int(*value) : nb::none();
}

// 1024 to the third power: the figures named gb are counted in binary units, so 8589934592 bytes
// are 8.0.
constexpr long long GiB = 1073741824;

nb::object free_mem_bytes(const Args& a) { return stat_int(a[0], "FREE_MEMORY"); }
nb::object free_mem_gb(const Args& a) {
    nb::object bytes = get(a[0], "free_mem_bytes");
    // Stops before the division when the byte count is None. Otherwise the result is rounded to
    // one decimal: 1610612736 bytes give 1.5.
    if (!truthy(bytes)) return nb::none();
    return round_to(div(bytes, nb::int_(GiB)), 1);
}

// A figure of the instance type; None without one.
nb::object type_figure(nb::handle self, const char* name) {
    // The constructor always supplies a type, but the attribute can be set to None later, which is
    // why it is tested here.
    nb::object type = get(self, "instance_type_def");
    return type.is_none() ? nb::none() : get(type, name);
}
// Takes the memory the instance type promises. LocalCloudMachine replaces this and cpu_cores with
// figures the worker itself reports.
nb::object total_mem_gb(const Args& a) { return type_figure(a[0], "memory_gb"); }
nb::object cpu_cores(const Args& a) { return type_figure(a[0], "cpu_cores"); }
nb::object gpu_cores(const Args& a) {
    nb::object cores = type_figure(a[0], "gpu_cores");
    // Only a real value is converted; None is passed on, since it has no float form.
    return cores.is_none() ? cores : to_float(cores);
}

nb::object free_mem_percentage(const Args& a) {
    nb::object total = get(a[0], "total_mem_gb");
    // The test for a positive total guards the division below against zero. The total is read
    // through the property, so a LocalCloudMachine uses its reported memory here.
    if (total.is_none() || !greater(total, nb::int_(0))) return nb::none();
    nb::object free = get(a[0], "free_mem_gb");
    if (free.is_none()) return nb::none();
    // The share is rounded to a whole percent and then returned as a float: 3.9 free of 16 is
    // 24.375 and gives 24.0. The free figure was already rounded to one decimal, so the result is
    // an approximation.
    return to_float(round_whole(div(mul(free, nb::int_(100)), total)));
}

nb::object disk_total(const Args& a) { return stat_int(a[0], "DISK_TOTAL"); }
nb::object disk_free(const Args& a) { return stat_int(a[0], "DISK_FREE"); }
nb::object disk_free_percentage(const Args& a) {
    nb::object free = get(a[0], "disk_free");
    nb::object total = get(a[0], "disk_total");
    // A total of 0 arrives from stat_int as None, so this test also keeps the division from
    // meeting zero.
    if (free.is_none() || total.is_none()) return nb::none();
    // Not rounded, unlike the memory percentage: 1 free of 8 gives 12.5.
    return div(mul(free, nb::int_(100)), total);
}

nb::object machine_eq(const Args& a) {
    // Anything that is not a CloudMachine is simply unequal, and its instance_id is never asked
    // for. Between machines the id alone decides, so two objects of different kinds or states are
    // equal when their ids are.
    if (!is_instance(a[1], global("CloudMachine"))) return nb::bool_(false);
    return boolean(eq(get(a[0], "instance_id"), get(a[1], "instance_id")));
}

nb::object has_local_dns(const Args& a) {
    // Only these prefixes count, not the whole private ranges (10.1.2.3 is not local).
    nb::tuple prefixes = nb::make_tuple("local", "127.0", "10.0", "172.16", "192.168");
    // startswith accepts the whole tuple and is true if one prefix fits, so "localhost" matches
    // through "local". The address must be text: None has no startswith and raises.
    return boolean(truthy(get(a[0], "dns_address").attr("startswith")(prefixes)));
}

// These three bodies are the fixed answers of the machine kinds. The base class registers the
// false one and the None token, and subclasses override just the entries that differ.
nb::object always_false(const Args&) { return nb::bool_(false); }
nb::object always_true(const Args&) { return nb::bool_(true); }
nb::object no_token(const Args&) { return nb::none(); }

// --- LocalCloudMachine ------------------------------------------------------

nb::object local_init(const Args& a) {
    nb::handle self = a[0];
    // Region and type fall back when the argument is false in any way, not only when it is None.
    // The defaults are looked up under the cloud "local", so both entries must exist there.
    nb::object region = nb::borrow(a[1]);
    if (!truthy(region)) region = cloud::find_region(nb::str("local"), nb::str("container"));
    nb::object type = nb::borrow(a[3]);
    if (!truthy(type)) type = global("CloudInstances").attr("find")("local", "local.container");
    nb::object instance_id = nb::borrow(a[2]);
    // Only None is replaced here, so an empty id given by the caller is kept. The environment
    // variable comes first, then "localhost". Since equality compares ids, two local machines that
    // both fall back to "localhost" are equal.
    if (instance_id.is_none()) {
        auto from_env = getenv("K8S_WORKER_NODE_INSTANCE_ID");
        instance_id = from_env ? nb::object(*from_env) : nb::object(nb::str("localhost"));
    }
    // The arguments go by keyword because the positions differ from the base constructor's:
    // use_proxy sits at a[9], which moves instance_config and additional_params to a[10] and
    // a[11]. Profile name and key pair are not passed and stay None. The call has to precede the
    // port change below, as the base constructor writes port itself; with use_proxy false, its
    // default, the caller's port is thus replaced.
    super_init(LocalMachineClass, self)("region"_a = region, "instance_id"_a = instance_id,
                                        "instance_type_def"_a = type, "uuid"_a = a[4], "name"_a = a[5],
                                        "dns_address"_a = a[6], "port"_a = a[7], "state"_a = a[8],
                                        "instance_config"_a = a[10], "additional_params"_a = a[11]);
    set(self, "use_proxy", a[9]);
    // Without the proxy the worker service is reached directly on its internal range.
    if (!truthy(a[9])) set(self, "port", syscmd(Module, "INTERNAL_PORT_RANGE_BEGIN"));
    return nb::none();
}

nb::object total_mem_bytes(const Args& a) { return stat_int(a[0], "TOTAL_MEMORY"); }
nb::object local_total_mem_gb(const Args& a) {
    nb::object bytes = get(a[0], "total_mem_bytes");
    // An unknown total gives None, which free_mem_percentage passes on as None. A known one is
    // rounded to two decimals, finer than the free figure: 16500000000 bytes give 15.37.
    if (!truthy(bytes)) return nb::none();
    return round_to(div(bytes, nb::int_(GiB)), 2);
}
nb::object local_cpu_cores(const Args& a) { return stat_int(a[0], "CPU_CORES"); }
// Kubernetes sets this variable in the containers of its pods, so a local machine counts as a
// Kubernetes worker exactly when the process has it. can_start and can_stop are then false.
nb::object local_is_k8s(const Args&) { return boolean(has_env("KUBERNETES_SERVICE_HOST")); }

// --- AWSCloudMachine ----------------------------------------------------------

nb::object aws_init(const Args& a) {
    nb::handle self = a[0];
    // Checked before the base constructor runs, so a region of another cloud leaves no half-filled
    // machine. The region's cloud must be spelled exactly "AWS".
    check_that([&] { return eq(get(a[1], "cloud"), "AWS"); });
    // This class takes no port, so the base default of 443 applies. From a[7] on, the positions
    // are therefore one lower than in machine_init.
    super_init(AWSMachineClass, self)("region"_a = a[1], "instance_id"_a = a[2], "instance_type_def"_a = a[3],
                                      "uuid"_a = a[4], "name"_a = a[5], "dns_address"_a = a[6], "state"_a = a[7],
                                      "instance_profile_name"_a = a[8], "key_pair_name"_a = a[9],
                                      "instance_config"_a = a[10], "additional_params"_a = a[11]);
    return nb::none();
}

// The answer belongs to the instance type, so two machines of the same type definition always
// agree.
nb::object aws_is_free_tier(const Args& a) { return get(get(a[0], "instance_type_def"), "is_free_tier"); }

// --- K8sCloudMachine ------------------------------------------------------------

nb::object k8s_init(const Args& a) {
    nb::handle self = a[0];
    // token_desk occupies a[7], so port and everything after it sit one place further on than in
    // machine_init. The base constructor does not know token_desk; it is stored separately
    // afterwards.
    super_init(K8sMachineClass, self)("region"_a = a[1], "instance_id"_a = a[2], "instance_type_def"_a = a[3],
                                      "uuid"_a = a[4], "name"_a = a[5], "dns_address"_a = a[6], "port"_a = a[8],
                                      "state"_a = a[9], "instance_profile_name"_a = a[10],
                                      "key_pair_name"_a = a[11], "instance_config"_a = a[12],
                                      "additional_params"_a = a[13]);
    set(self, "token_desk", a[7]);
    return nb::none();
}

nb::object k8s_token(const Args& a) {
    nb::handle self = a[0];
    // The constructor accepts a missing token manager, so the lack is reported here, at the first
    // request for a token, with a clear message instead of an attribute error on None.
    check_that([&] { return truthy(get(self, "token_desk")); },
               "k8s Worker manager does not have a token manager but was asked for a token");
    // The requested validity is handed on unchanged, including the default None, so the token
    // manager decides what None means.
    return get(self, "token_desk").attr("get_access_token")(a[1]);
}

// --- SecurityGroupRule -----------------------------------------------------------

nb::object rule_init(const Args& a) {
    // Order matches the constructor's parameters: from_port is a[1] and description is a[4].
    static const char* const fields[] = {"from_port", "to_port", "ip_protocol", "description"};
    for (size_t i = 0; i < 4; ++i) set(a[0], fields[i], a[i + 1]);
    return nb::none();
}

nb::object rule_eq(const Args& a) {
    // A foreign object is unequal without its fields being read. For two rules, the ports and the
    // protocol must all agree; the first difference ends the comparison.
    if (!is_instance(a[1], global("SecurityGroupRule"))) return nb::bool_(false);
    // The description is not compared: a rule read from EC2 has none.
    for (const char* field : {"from_port", "to_port", "ip_protocol"})
        if (!eq(get(a[0], field), get(a[1], field))) return nb::bool_(false);
    return nb::bool_(true);
}

nb::object rule_str(const Args& a) {
    nb::handle self = a[0];
    return (Text() << "SecurityGroupRule : from_port : " << get(self, "from_port") << " , to_port: "
                   << get(self, "to_port") << " , ip_protocol : " << get(self, "ip_protocol")
                   << " , description: " << get(self, "description"))
        .done();
}

// --- InstanceTemplate ---------------------------------------------------------

nb::object template_init(const Args& a) {
    nb::handle self = a[0];
    // The class names no base of its own, so this call takes no arguments. Two fields set next
    // have fallbacks: the name becomes the template id, and the creation date becomes the current
    // local time without a time zone.
    super_init(TemplateClass, self)();
    set(self, "instance_template_id", a[1]);
    set(self, "name", truthy(a[3]) ? nb::borrow(a[3]) : nb::borrow(a[1]));
    set(self, "created_date", truthy(a[4]) ? nb::borrow(a[4]) : global("datetime").attr("now")());
    set(self, "region", a[2]);
    // Seven fields that need no fallback, in parameter order: i = 0 takes is_gpu from a[5] and i =
    // 6 takes description from a[11]. The names, the loop bound and the signature in
    // define_machines must change together.
    static const char* const tail[] = {"is_gpu", "version", "min_app_version", "rec_app_version",
                                       "startup_script", "order", "description"};
    for (size_t i = 0; i < 7; ++i) set(self, tail[i], a[i + 5]);
    return nb::none();
}

nb::object template_str(const Args& a) {
    nb::handle self = a[0];
    return (Text() << "InstanceTemplate: id:" << get(self, "instance_template_id") << ",  version : "
                   << get(self, "version") << " ,  name: " << get(self, "name"))
        .done();
}

// Never empty for a template created without a name, as long as it has an id, because the
// constructor puts the id in the name's place.
nb::object friendly_name(const Args& a) { return get(a[0], "name"); }

const char* const IMAGE_NAME_PATTERN =
    "NORVANE_AI_(CPU|GPU)_v_([0-9]+(\\.[0-9]+)+)_min_app_v_([0-9]+(\\.[0-9]+)+)_rec_app_v_([0-9]+(\\.[0-9]+)+)";
// Has to accept what DATE_FORMAT can parse: three numbers joined by hyphens, then three joined by
// underscores.
const char* const IMAGE_DATE_PATTERN = "(\\d+-\\d+-\\d+_\\d+_\\d+_\\d+)";

nb::object template_create_from(const Args& a) {
    // This is a static method, so a[0] is the image id and not an object. There are three
    // outcomes: a full template when the name fits the pattern, None when it has two words but the
    // first does not fit, and a bare template when reading the name raises.
    nb::handle id = a[0], image_name = a[1], region = a[3];
    nb::object created = nb::borrow(a[2]);
    nb::object cls = global("InstanceTemplate");
    try {
        // The name is expected as two words, the encoded name and the date. Without a space there
        // is no second piece, and the index error leads to the bare template at the end.
        nb::object pieces = image_name.attr("split")(" ");
        nb::object name_part = pieces[nb::int_(0)];
        nb::object date_part = pieces[nb::int_(1)];
        nb::object re = import_module("re");
        // A date that cannot be read leaves the caller's date.
        or_else_with(
            [&] {
                nb::object dates = re.attr("findall")(IMAGE_DATE_PATTERN, date_part);
                // The caller's date is replaced only after strptime has succeeded, so digits that
                // fit the pattern but form no valid date change nothing.
                if (truthy(dates)) created = global("datetime").attr("strptime")(dates[nb::int_(0)], get(cls, "DATE_FORMAT"));
            },
            [](nb::python_error&) {});
        nb::object matches = re.attr("findall")(IMAGE_NAME_PATTERN, name_part);
        // A readable name that does not follow the pattern is not an image of this kind. Callers
        // must expect None here.
        if (!truthy(matches)) return nb::none();
        nb::object groups = matches[nb::int_(0)];
        // The positions are read from the class constants, so they are kept in one place beside
        // the class and must agree with the pattern's groups.
        auto group = [&](const char* index) -> nb::object { return groups[get(cls, index)]; };
        bool is_gpu = eq(group("NAME_GROUP_PROCESSOR_TYPE_INDEX"), "GPU");
        // Versions are passed as the matched text, not as numbers. The whole image name, date
        // included, becomes the template's name; startup script, order and description keep their
        // defaults.
        return cls("instance_template_id"_a = id, "region"_a = region, "name"_a = image_name,
                   "created_date"_a = created, "is_gpu"_a = is_gpu, "version"_a = group("NAME_GROUP_VERSION_INDEX"),
                   "min_app_version"_a = group("NAME_GROUP_MIN_APP_VERSION_INDEX"),
                   "rec_app_version"_a = group("NAME_GROUP_REC_APP_VERSION_INDEX"));
    } catch (nb::python_error& e) {
        // Only if this call returns does control reach the bare template below; an error it throws
        // again leaves the function. A date already read from the name is kept for the bare
        // template.
        rethrow_unless_ordinary(e);
    }
    // Any other name: a bare template, the failure not reported.
    return cls("instance_template_id"_a = id, "region"_a = region, "name"_a = image_name, "created_date"_a = created);
}

}  // namespace

void define_machines(nb::module_& m) {
    nb::handle none = Py_None, no = Py_False;
    // The default state of every machine constructor: the member, read once as each class statement runs.
    auto unknown = [] { return global("NodeState").attr("UNKNOWN"); };
    {
        ClassStatement c(m, "CloudMachine", {global("ABC")});
        // Fetching the default needs NodeState to exist, so define_credentials must have run
        // before this function. Within the block the variable hides the state() helper.
        nb::object state = unknown();
        // This order defines the indices that machine_init reads. The subclasses have their own
        // orders and pass everything on by keyword.
        c.def("__init__",
              {req("self"), req("region"), req("instance_id"), req("instance_type_def"), req("uuid"), req("name"),
               req("dns_address"), opt("port", 443), opt("state", state), opt("instance_profile_name", none),
               opt("key_pair_name", none), opt("instance_config", none), opt("additional_params", none)},
              {{"region", "CloudRegion"}, {"instance_id", "str"}, {"instance_type_def", "Optional[CloudInstanceTypeDef]"},
               {"uuid", "str"}, {"name", "str"}, {"dns_address", "str"}, {"port", "int"}, {"state", "NodeState"},
               {"instance_profile_name", "Optional[str]"}, {"key_pair_name", "Optional[str]"},
               {"instance_config", "Optional[CloudInstanceConfig]"}, {"additional_params", "Optional[AdditionalParams]"}},
              &machine_init);
        // Shortens the registration of read-only properties; it works on the class statement of
        // this block, so it must be used before bind.
        auto property = [&](const char* name, const char* type, Body body) {
            c.def(name, {req("self")}, {{"return", type}}, body, Kind::property);
        };
        property("is_running", "bool", &is_running);
        property("is_inactive", "bool", &is_inactive);
        property("is_active", "bool", &is_active);
        property("is_terminated", "bool", &is_terminated);
        property("can_be_terminated", "bool", &can_be_terminated);
        property("can_start", "bool", &can_start);
        property("can_stop", "bool", &can_stop);
        // Rebooting shares the body of can_stop and so follows the same rule: RUNNING, and not a
        // Kubernetes worker.
        property("can_reboot", "bool", &can_stop);
        property("can_reset", "bool", &can_reset);
        c.def("to_dict", {req("self")}, {{"return", "dict"}}, &machine_to_dict);
        property("ready", "bool", &ready_get);
        // Extends the ready property, so it has to come after the getter is defined.
        c.setter("ready", {req("self"), req("ready")}, {{"ready", "bool"}}, &ready_set);
        property("is_free_tier", "bool", &machine_is_free_tier);
        c.def("__str__", {req("self")}, {{"return", "str"}}, &machine_str);
        c.def("get_ready_description", {req("self")}, {{"return", "str"}}, &ready_description);
        property("processes_count", "Optional[int]", &processes_count);
        property("max_process_count", "Optional[int]", &max_process_count);
        property("free_process_count", "Optional[int]", &free_process_count);
        property("short_desc", "str", &short_desc);
        c.def("get_process_stat", {req("self"), req("process_id")},
              {{"process_id", "int"}, {"return", "Tuple[Optional[int], Optional[int]]"}}, &process_stat);
        property("free_mem_bytes", "Optional[int]", &free_mem_bytes);
        property("free_mem_gb", "Optional[float]", &free_mem_gb);
        property("total_mem_gb", "Optional[float]", &total_mem_gb);
        property("cpu_cores", "Optional[float]", &cpu_cores);
        property("gpu_cores", "Optional[float]", &gpu_cores);
        property("free_mem_percentage", "Optional[float]", &free_mem_percentage);
        property("disk_total", "Optional[int]", &disk_total);
        property("disk_free", "Optional[int]", &disk_free);
        property("disk_free_percentage", "Optional[float]", &disk_free_percentage);
        c.def("__eq__", {req("self"), req("other")}, {{"other", "object"}, {"return", "bool"}}, &machine_eq);
        c.def("has_local_dns", {req("self")}, {{"return", "bool"}}, &has_local_dns);
        // Defaults for the three kind tests. A subclass turns on its own, so code can ask any
        // machine for its kind without checking its class.
        property("is_local_container", "bool", &always_false);
        property("is_aws_ami", "bool", &always_false);
        property("is_k8s", "bool", &always_false);
        c.def("get_jwt_access_token", {req("self"), opt("token_validity_sec", none)},
              {{"token_validity_sec", "Optional[int]"}, {"return", "Optional[str]"}}, &no_token);
        c.bind();
    }
    {
        ClassStatement c(m, "LocalCloudMachine", {global("CloudMachine")}, "\n    Used for code that runs inside a K8s Worker\n    ");
        // The cell links local_init to this class: super_init uses it to find the base
        // constructor. Each class with such a constructor has its own cell, since sharing one
        // would start the search from the wrong class.
        c.cell(LocalMachineClass);
        nb::object state = unknown();
        // Everything has a default, so the class can be created without arguments from inside a
        // worker. The default port of 80 lasts only when use_proxy is true.
        c.def("__init__",
              {req("self"), opt("region", none), opt("instance_id", none), opt("instance_type_def", none),
               opt_text("uuid", "localhost"), opt_text("name", "localhost"), opt_text("dns_address", "localhost"),
               opt("port", 80), opt("state", state), opt("use_proxy", no), opt("instance_config", none),
               opt("additional_params", none)},
              {{"region", "Optional[CloudRegion]"}, {"instance_id", "Optional[str]"},
               {"instance_type_def", "Optional[CloudInstanceTypeDef]"}, {"dns_address", "str"}, {"port", "int"},
               {"state", "NodeState"}, {"instance_config", "Optional[CloudInstanceConfig]"},
               {"additional_params", "Optional[AdditionalParams]"}},
              &local_init);
        auto property = [&](const char* name, const char* type, Body body) {
            c.def(name, {req("self")}, {{"return", type}}, body, Kind::property);
        };
        property("is_free_tier", "bool", &always_false);
        // These entries switch memory and processor figures from the instance type to the worker's
        // statistics. The inherited free_mem_percentage uses them without being redefined, because
        // it reads properties by name.
        property("total_mem_bytes", "Optional[int]", &total_mem_bytes);
        property("total_mem_gb", "Optional[float]", &local_total_mem_gb);
        property("cpu_cores", "Optional[int]", &local_cpu_cores);
        property("is_local_container", "bool", &always_true);
        property("is_k8s", "bool", &local_is_k8s);
        c.bind();
    }
    {
        ClassStatement c(m, "AWSCloudMachine", {global("CloudMachine")});
        c.cell(AWSMachineClass);
        nb::object state = unknown();
        c.def("__init__",
              {req("self"), req("region"), req("instance_id"), req("instance_type_def"), req("uuid"), req("name"),
               req("dns_address"), opt("state", state), opt("instance_profile_name", none),
               opt("key_pair_name", none), opt("instance_config", none), opt("additional_params", none)},
              {{"region", "CloudRegion"}, {"instance_id", "str"}, {"instance_type_def", "CloudInstanceTypeDef"},
               {"uuid", "str"}, {"name", "str"}, {"dns_address", "str"}, {"state", "NodeState"},
               {"instance_profile_name", "Optional[str]"}, {"key_pair_name", "Optional[str]"},
               {"instance_config", "Optional[CloudInstanceConfig]"}, {"additional_params", "Optional[AdditionalParams]"}},
              &aws_init);
        c.def("is_free_tier", {req("self")}, {{"return", "bool"}}, &aws_is_free_tier, Kind::property);
        c.def("is_aws_ami", {req("self")}, {{"return", "bool"}}, &always_true, Kind::property);
        c.bind();
    }
    {
        ClassStatement c(m, "K8sCloudMachine", {global("CloudMachine")});
        c.cell(K8sMachineClass);
        nb::object state = unknown();
        // token_desk is a required argument placed before port, so positional callers of the base
        // class order cannot be carried over unchanged.
        c.def("__init__",
              {req("self"), req("region"), req("instance_id"), req("instance_type_def"), req("uuid"), req("name"),
               req("dns_address"), req("token_desk"), opt("port", 443), opt("state", state),
               opt("instance_profile_name", none), opt("key_pair_name", none), opt("instance_config", none),
               opt("additional_params", none)},
              {{"region", "CloudRegion"}, {"instance_id", "str"}, {"instance_type_def", "Optional[CloudInstanceTypeDef]"},
               {"uuid", "str"}, {"name", "str"}, {"dns_address", "str"}, {"token_desk", "K8sTokenManager"},
               {"port", "int"}, {"state", "NodeState"}, {"instance_profile_name", "Optional[str]"},
               {"key_pair_name", "Optional[str]"}, {"instance_config", "Optional[CloudInstanceConfig]"},
               {"additional_params", "Optional[AdditionalParams]"}},
              &k8s_init);
        c.def("is_free_tier", {req("self")}, {{"return", "bool"}}, &always_false, Kind::property);
        c.def("is_k8s", {req("self")}, {{"return", "bool"}}, &always_true, Kind::property);
        c.def("get_jwt_access_token", {req("self"), opt("token_validity_sec", none)},
              {{"token_validity_sec", "Optional[int]"}, {"return", "Optional[str]"}}, &k8s_token);
        c.bind();
    }
    {
        ClassStatement c(m, "SecurityGroupRule");
        c.def("__init__", {req("self"), req("from_port"), req("to_port"), req("ip_protocol"), opt("description", none)},
              {{"from_port", "int"}, {"to_port", "int"}, {"ip_protocol", "str"}, {"description", "Optional[str]"}},
              &rule_init);
        c.def("__eq__", {req("self"), req("other")}, {{"return", "bool"}}, &rule_eq);
        c.def("__str__", {req("self")}, {{"return", "str"}}, &rule_str);
        c.bind();
    }
    {
        ClassStatement c(m, "SecurityGroupRules");
        c.annotate("inbound_list", "List[SecurityGroupRule]");
        // The rules are created while the class is being defined, so SecurityGroupRule must
        // already be bound. The list is a class attribute: all users share this one object, and
        // appending to it changes it for everyone.
        nb::list inbound;
        inbound.append(global("SecurityGroupRule")(443, 443, "tcp", "Secure Http 443"));
        inbound.append(global("SecurityGroupRule")(22, 22, "tcp", "SSH Access"));
        c.attr("inbound_list", inbound);
        c.bind();
    }
    {
        ClassStatement c(m, "InstanceTemplate");
        c.annotate("DATE_FORMAT", "str");
        // The date format and the group positions serve template_create_from, which reads them
        // through the class. Positions 2 and 4 are skipped because they hold the nested pieces of
        // the version groups.
        c.attr("DATE_FORMAT", nb::str("%Y-%m-%d_%H_%M_%S"))
            .attr("NAME_GROUP_PROCESSOR_TYPE_INDEX", nb::int_(0))
            .attr("NAME_GROUP_VERSION_INDEX", nb::int_(1))
            .attr("NAME_GROUP_MIN_APP_VERSION_INDEX", nb::int_(3))
            .attr("NAME_GROUP_REC_APP_VERSION_INDEX", nb::int_(5));
        c.cell(TemplateClass);
        c.def("__init__",
              {req("self"), req("instance_template_id"), req("region"), opt("name", none), opt("created_date", none),
               opt("is_gpu", no), opt("version", none), opt("min_app_version", none), opt("rec_app_version", none),
               opt_text("startup_script", ""), opt("order", -1000000), opt_text("description", "")},
              {{"instance_template_id", "str"}, {"region", "CloudRegion"}, {"name", "Optional[str]"},
               {"created_date", "Optional[datetime]"}, {"is_gpu", "bool"}, {"version", "Optional[str]"},
               {"min_app_version", "Optional[str]"}, {"rec_app_version", "Optional[str]"}, {"startup_script", "str"},
               {"order", "Optional[int]"}, {"description", "str"}, {"return", "None"}},
              &template_init);
        c.def("__str__", {req("self")}, {{"return", "str"}}, &template_str);
        c.def("friendly_name", {req("self")}, {{"return", "str"}}, &friendly_name, Kind::property);
        // Registered as static, so the four parameters start at a[0], without the self that shifts
        // the indices in the constructor.
        c.def("create_from", {req("image_template_id"), req("image_template_name"), req("creation_date"), req("region")},
              {{"image_template_id", "str"}, {"image_template_name", "str"}, {"creation_date", "datetime"},
               {"region", "CloudRegion"}, {"return", "Optional['InstanceTemplate']"}},
              &template_create_from, Kind::static_method);
        c.bind();
    }
}

}  // namespace nvx::cloud_spec
