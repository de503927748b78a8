// Region records (CloudRegion and its kinds AWSRegion, LocalRegion, K8sRegion)
// and the process-wide region list CloudRegions.
#include "cloud_definitions.hpp"

namespace nvx::cloud_spec {

namespace {

// Each cell is tied to its class in define_regions and gives the functions below their super().
// The base has to be found from the class that defines the method, not from the instance's own
// type: for an instance of a further subclass, the latter would lead back to the same method.
ClassCell aws_region_cell, local_region_cell, k8s_region_cell;

nb::object none() { return nb::none(); }
// Shared getters for the is_... flags. CloudRegion binds every flag to no, and a kind rebinds just
// its own flag to yes, so a new flag needs a default on CloudRegion before code can ask it of any
// region.
nb::object yes(const Args&) { return nb::bool_(true); }
nb::object no(const Args&) { return nb::bool_(false); }
// These call the Python methods of the value itself, so a value without them, such as None, raises
// AttributeError instead of comparing unequal in find.
nb::object upper(nb::handle o) { return o.attr("upper")(); }
nb::object lower(nb::handle o) { return o.attr("lower")(); }

// CloudRegion

nb::object region_init(const Args& a) {
    // The four values are stored as given, with no check or conversion. cloud and name also feed
    // equality and the hash text, so changing either later changes the region's identity.
    nb::handle self = a[0];
    self.attr("cloud") = a[1];
    self.attr("name") = a[2];
    self.attr("long_name") = a[3];
    self.attr("short_name") = a[4];
    return none();
}

// Values go in unconverted; region_from_dict is the side that turns them into texts. k8s_to_dict
// starts from this dict, so a key added here appears there too.
nb::object region_to_dict(const Args& a) {
    nb::handle self = a[0];
    nb::dict d;
    d["cloud"] = self.attr("cloud");
    d["name"] = self.attr("name");
    d["long_name"] = self.attr("long_name");
    d["short_name"] = self.attr("short_name");
    return d;
}

// Every kind but "k8s" comes back as a plain CloudRegion of texts.
nb::object region_from_dict(const Args& a) {
    nb::handle d = a[0];
    // The match is exact, lower case included. This kind needs its k8s_config entry, which the
    // plain constructor below has no place for. K8sRegion has a from_dict of its own, so the call
    // does not come back here.
    if (str(d["cloud"]).equal(nb::str("k8s"))) return global("K8sRegion").attr("from_dict")(d);
    nb::str cloud = str(d["cloud"]);
    nb::str name = str(d["name"]);
    nb::str long_name = str(d["long_name"]);
    nb::str short_name = str(d["short_name"]);
    // An AWS entry therefore loses its AWSRegion type and answers is_aws with False, yet it still
    // equals the original and has the same hash key, since both rest on cloud and name.
    return global("CloudRegion")(cloud, name, long_name, short_name);
}

nb::object region_str(const Args& a) { return a[0].attr("long_name"); }

// For example, cloud "AWS" and name "us-east-1" give "AWS-us-east-1". The hash key and the uuid
// derive from this text, so a change of format changes both for existing regions.
nb::object region_hash_text(const Args& a) {
    return (Text() << a[0].attr("cloud") << "-" << a[0].attr("name")).done();
}

// The MD5 digest of the UTF-8 text, as 32 hexadecimal digits. It serves as an identifier for
// lookups and list comparison.
nb::object region_hash_key(const Args& a) {
    nb::object data = nb::object(a[0].attr("hash_text")).attr("encode")("utf-8");
    return global("hashlib").attr("md5")(data).attr("hexdigest")();
}

// UUID accepts the 32 digits of hash_key as they are and str() puts in the hyphens. The key is
// read through the attribute, so a K8sRegion uses its configuration's key, which must also be in a
// form UUID accepts.
nb::object region_uuid(const Args& a) { return str(global("UUID")(a[0].attr("hash_key"))); }

// Unlike find, this respects case. The kind of region is not compared, and K8sRegion inherits
// this, so its configuration plays no part in equality although it does decide the hash key.
nb::object region_eq(const Args& a) {
    nb::handle self = a[0], o = a[1];
    if (!nb::isinstance(o, global("CloudRegion"))) return nb::bool_(false);
    nb::object same_cloud = nb::steal(PyObject_RichCompare(nb::object(self.attr("cloud")).ptr(),
                                                           nb::object(o.attr("cloud")).ptr(), Py_EQ));
    // A null result means that the comparison raised, and the Python error is already set; it must
    // be thrown before the result is used.
    if (!same_cloud) throw nb::python_error();
    // As with Python's "and", the first false result is returned itself and the names are not
    // compared.
    if (!truthy(same_cloud)) return same_cloud;
    nb::object same_name = nb::steal(PyObject_RichCompare(nb::object(self.attr("name")).ptr(),
                                                          nb::object(o.attr("name")).ptr(), Py_EQ));
    if (!same_name) throw nb::python_error();
    return same_name;
}

// The operating system's user; getpass is imported only when asked.
nb::object region_username(const Args&) {
    return or_else<nb::object>(nb::str("norvane_ai"), [] { return import_attr("getpass", "getuser")(); });
}

// AWSRegion, LocalRegion

nb::object aws_init(const Args& a) {
    // The cloud text is fixed here, and its spelling enters the hash text, so changing its case
    // would change the hash key of every AWSRegion.
    aws_region_cell.super(a[0]).attr("__init__")("AWS", a[1], a[2], a[3]);
    return none();
}

// All four texts are constants, so any two LocalRegions are equal and share one hash key, whatever
// k8s_config they carry.
nb::object local_init(const Args& a) {
    local_region_cell.super(a[0]).attr("__init__")("local", "local", "Local Dataset System", "Local");
    a[0].attr("k8s_config") = a[1];
    return none();
}

// K8sRegion

nb::object k8s_init(const Args& a) {
    nb::handle self = a[0];
    // The test is for truth, so an empty text gets the default just as None does. get_k8s_regions
    // relies on this when a configuration has no region name.
    nb::object name = truthy(a[2]) ? nb::borrow(a[2]) : nb::object(nb::str("k8s"));
    nb::object long_name = truthy(a[3]) ? nb::borrow(a[3]) : nb::object(nb::str("k8s"));
    nb::object short_name = truthy(a[4]) ? nb::borrow(a[4]) : nb::object(nb::str("k8s"));
    k8s_region_cell.super(self).attr("__init__")("k8s", name, long_name, short_name);
    // hash_text, hash_key, username and __str__ all read this attribute, so none of them may be
    // used before this point. The base __init__ above does not touch them.
    self.attr("k8s_config") = a[1];
    return none();
}

// Identity comes from the configuration instead of cloud and name: two regions both named "k8s" by
// default can still be told apart by hash key.
nb::object k8s_hash_text(const Args& a) { return a[0].attr("k8s_config").attr("hash_text"); }
nb::object k8s_hash_key(const Args& a) { return a[0].attr("k8s_config").attr("hash_key"); }

// Calls the base function directly and adds the nested configuration, which k8s_from_dict needs to
// rebuild the region.
nb::object k8s_to_dict(const Args& a) {
    nb::object d = region_to_dict(a);
    d["k8s_config"] = a[0].attr("k8s_config").attr("to_dict")();
    return d;
}

// All four keys must be present, but the names may be None or empty, since k8s_init then fills in
// "k8s". Unlike region_from_dict, it does not convert them to texts.
nb::object k8s_from_dict(const Args& a) {
    nb::handle d = a[0];
    nb::object config = global("K8sConfig").attr("from_dict")(d["k8s_config"]);
    nb::object name = d["name"], long_name = d["long_name"], short_name = d["short_name"];
    return global("K8sRegion")("k8s_config"_a = config, "name"_a = name, "long_name"_a = long_name,
                               "short_name"_a = short_name);
}

nb::object k8s_username(const Args& a) {
    nb::handle self = a[0];
    try {
        // The attribute is actually read when it is converted to the return type, which happens
        // inside the try, so a failing read is caught below.
        return self.attr("k8s_config").attr("username");
    } catch (nb::python_error& e) {
        // This comes before the message, so an error that it passes on is neither reported as a
        // user name problem nor replaced by the fallback.
        rethrow_unless_ordinary(e);
        // Written to standard output, as the platform's tools read it there.
        print_line(Stream::out, (Text() << "ERROR: Could not get user name from k8s_config. Err: " << e.value()).done());
    }
    // Reached only after a caught error: the answer is then the base property, region_username.
    return k8s_region_cell.super(self).attr("username");
}

// User "ann" on host "cluster1" gives "ann@cluster1". The user name is read straight from the
// configuration, without the fallback of k8s_username, so an error there reaches the caller.
nb::object k8s_str(const Args& a) {
    nb::object config = a[0].attr("k8s_config");
    nb::object user = config.attr("username");
    return (Text() << user << "@" << config.attr("host_dns")).done();
}

// CloudRegions

struct AwsRow {
    const char* name;
    const char* long_name;
    const char* short_name;
};

// get_aws_regions keeps this order, and a row added here needs no other change to show up there.
constexpr AwsRow aws_regions[] = {
    {"us-east-1", "AWS US East (N. Virginia)", "AWS N. Virginia"},
    {"us-east-2", "AWS US East (Ohio)", "AWS Ohio"},
    {"us-west-1", "AWS US West (N. California)", "AWS N. California"},
    {"us-west-2", "AWS US West (Oregon)", "AWS Oregon"},
    {"af-south-1", "AWS Africa (Cape Town)", "AWS Africa"},
    {"ap-east-1", "AWS Asia Pacific (Hong Kong)", "AWS Hong Kong"},
    {"ap-south-1", "AWS Asia Pacific (Mumbai)", "AWS Mumbai"},
    {"ap-northeast-3", "AWS Asia Pacific (Osaka)", "AWS Osaka"},
    {"ap-northeast-2", "AWS Asia Pacific (Seoul)", "AWS Seoul"},
    {"ap-southeast-1", "AWS Asia Pacific (Singapore)", "AWS Singapore"},
    {"ap-southeast-2", "AWS Asia Pacific (Sydney)", "AWS Sydney"},
    {"ap-northeast-1", "AWS Asia Pacific (Tokyo)", "AWS Tokyo"},
    {"ca-central-1", "AWS Canada (Central)", "AWS Canada"},
    {"eu-central-1", "AWS Europe (Frankfurt)", "AWS Frankfurt"},
    {"eu-central-2", "AWS Europe (Zurich)", "AWS Zurich"},
    {"eu-west-1", "AWS Europe (Ireland)", "AWS Ireland"},
    {"eu-west-2", "AWS Europe (London)", "AWS London"},
    {"eu-south-1", "AWS Europe (Milan)", "AWS Milan"},
    {"eu-south-2", "AWS Europe (Spain)", "AWS Spain"},
    {"eu-west-3", "AWS Europe (Paris)", "AWS Paris"},
    {"eu-north-1", "AWS Europe (Stockholm)", "AWS Stockholm"},
    {"me-south-1", "AWS Middle East (Bahrain)", "AWS Bahrain"},
    {"me-central-1", "AWS Middle East (UAE)", "AWS UAE"},
    {"sa-east-1", "AWS South America (S\u00e3o Paulo)", "AWS S\u00e3o Paulo"},
    {"us-gov-east-1", "AWS US GovCloud (East)", "AWS US GovCloud East"},
    {"us-gov-west-1", "AWS US GovCloud (West)", "AWS US GovCloud West"},
};

// Builds new objects on every call and neither reads nor fills the cached region list.
nb::object get_aws_regions(const Args&) {
    nb::object kind = global("AWSRegion");
    nb::list out;
    for (const AwsRow& r : aws_regions) out.append(kind(text(r.name), text(r.long_name), text(r.short_name)));
    return out;
}

// One region for each configuration in the core settings, in their order. Cluster "c1" with region
// name "east" gets the long name "c1 (east)"; with an empty region name it stays "c1", and
// k8s_init sets the name and short name to "k8s".
nb::object get_k8s_regions(const Args&) {
    nb::object kind = global("K8sRegion");
    nb::list out;
    for (nb::handle config : global("core_settings_glbl").attr("get_k8s_config_list")()) {
        nb::object region_name = config.attr("region_name");
        nb::object long_name = config.attr("cluster_name");
        if (truthy(region_name)) long_name = (Text() << long_name << " (" << region_name << ")").done();
        out.append(kind("k8s_config"_a = config, "name"_a = region_name, "long_name"_a = long_name,
                        "short_name"_a = region_name));
    }
    return out;
}

// The list is built on first use and then kept until it is reset or replaced. Callers get the
// cached list itself, not a copy, so altering it alters what later callers see.
nb::object get_available_regions_list(const Args&) {
    nb::object regions = global("CloudRegions");
    nb::object cached = regions.attr("_region_list");
    // Only None means "not built yet"; an empty list counts as a result and is not built again.
    if (!cached.is_none()) return cached;
    nb::list built;
    for (nb::handle region : regions.attr("get_k8s_regions")()) built.append(region);
    // The setter takes the lock itself. A threading.Lock cannot be taken twice by the same thread,
    // so holding it around this call would deadlock.
    regions.attr("_set_region_list")(built);
    return built;
}

// Setting and resetting both come through here, so each replacement of the list happens under the
// lock, which is released on return or on an exception.
void store_region_list(nb::handle value) {
    nb::object regions = global("CloudRegions");
    LockGuard guard(nb::object(regions.attr("_region_list_lock")));
    regions.attr("_region_list") = value;
}

nb::object set_region_list(const Args& a) {
    store_region_list(a[0]);
    return none();
}

// Needed for changed cluster configurations to be seen: the next get_available_regions_list call
// reads them afresh. Lists already handed out stay as they are.
nb::object reset_region_list(const Args&) {
    store_region_list(nb::none());
    return none();
}

// Returns the first match, or None if there is none, where find raises instead. The first call may
// have to build the list.
nb::object find_with_hash_key(const Args& a) {
    for (nb::handle region : global("CloudRegions").attr("get_available_regions_list")())
        if (nb::object(region.attr("hash_key")).equal(a[0])) return nb::borrow(region);
    return none();
}

// Ignores case on both parts, so "K8S" and "East" find cloud "k8s", name "east". Only the cached
// list is searched, which by default holds just the K8s regions; an AWS region is found only if
// _set_region_list put it there.
nb::object find(const Args& a) {
    nb::handle cloud = a[0], region_name = a[1];
    for (nb::handle region : global("CloudRegions").attr("get_available_regions_list")())
        if (upper(region.attr("cloud")).equal(upper(cloud)) && lower(region.attr("name")).equal(lower(region_name)))
            return nb::borrow(region);
    raise_text(PyExc_SystemError, (Text() << "Could not find " << cloud << " " << region_name).done());
}

// A new object each time, with k8s_config left at None; compare such regions with ==, not by
// identity.
nb::object get_local_region(const Args&) { return global("LocalRegion")(); }

// Position by position, by hash key; two empty lists are not the same.
nb::object are_region_lists_same(const Args& a) {
    nb::handle first = a[0], second = a[1];
    // This also covers None, and has to come before the length check, since len(None) raises.
    if (!truthy(first) || !truthy(second)) return nb::bool_(false);
    // Equal lengths also keep the index valid for the second list in the loop below.
    if (nb::len(first) != nb::len(second)) return nb::bool_(false);
    size_t n = nb::len(first);
    for (size_t i = 0; i < n; ++i) {
        nb::object key1 = first[nb::int_(i)].attr("hash_key");
        nb::object key2 = second[nb::int_(i)].attr("hash_key");
        if (key1.not_equal(key2)) return nb::bool_(false);
    }
    return nb::bool_(true);
}

}  // namespace

// Order matters: CloudRegion must be bound before the three kinds, which look it up by name as
// their base. The module must already hold threading, whose Lock is created here; the other names
// are looked up only when the functions run.
void define_regions(nb::module_& m) {
    {
        ClassStatement c(m, "CloudRegion");
        c.def("__init__", {req("self"), req("cloud"), req("name"), req("long_name"), req("short_name")},
              {{"cloud", "str"}, {"name", "str"}, {"long_name", "str"}, {"short_name", "str"}}, &region_init)
            .def("to_dict", {req("self")}, {{"return", "dict"}}, &region_to_dict)
            .def("from_dict", {req("d")}, {{"d", "dict"}, {"return", "'CloudRegion'"}}, &region_from_dict,
                 Kind::static_method)
            .def("__str__", {req("self")}, {{"return", "str"}}, &region_str)
            .def("is_local", {req("self")}, {{"return", "bool"}}, &no, Kind::property)
            .def("is_local_container", {req("self")}, {{"return", "bool"}}, &no, Kind::property)
            .def("is_aws", {req("self")}, {{"return", "bool"}}, &no, Kind::property)
            .def("is_k8s", {req("self")}, {{"return", "bool"}}, &no, Kind::property)
            .def("hash_text", {req("self")}, {{"return", "str"}}, &region_hash_text, Kind::property)
            .def("hash_key", {req("self")}, {{"return", "str"}}, &region_hash_key, Kind::property)
            .def("uuid", {req("self")}, {{"return", "str"}}, &region_uuid, Kind::property)
            .def("__eq__", {req("self"), req("o")}, {{"o", "object"}, {"return", "bool"}}, &region_eq)
            .def("username", {req("self")}, {{"return", "str"}}, &region_username, Kind::property);
        c.bind();
    }
    {
        ClassStatement c(m, "AWSRegion", {global("CloudRegion")});
        c.cell(aws_region_cell)
            .def("__init__", {req("self"), req("name"), req("long_name"), req("short_name")},
                 {{"name", "str"}, {"long_name", "str"}, {"short_name", "str"}}, &aws_init)
            .def("is_aws", {req("self")}, {{"return", "bool"}}, &yes, Kind::property);
        c.bind();
    }
    {
        ClassStatement c(m, "LocalRegion", {global("CloudRegion")},
                         "\n    Local dataset system, the most primitive region\n    ");
        c.cell(local_region_cell)
            .def("__init__", {req("self"), opt_none("k8s_config")}, {{"k8s_config", "K8sConfig | None"}}, &local_init)
            .def("is_local", {req("self")}, {{"return", "bool"}}, &yes, Kind::property);
        c.bind();
    }
    {
        ClassStatement c(m, "K8sRegion", {global("CloudRegion")});
        // The inherited uuid follows the hash_key override, while the inherited __eq__ still
        // compares cloud and name.
        c.cell(k8s_region_cell)
            .def("__init__", {req("self"), req("k8s_config"), opt_none("name"), opt_none("long_name"),
                              opt_none("short_name")},
                 {{"k8s_config", "K8sConfig"}, {"name", "Optional[str]"}, {"long_name", "Optional[str]"},
                  {"short_name", "Optional[str]"}},
                 &k8s_init)
            .def("is_k8s", {req("self")}, {{"return", "bool"}}, &yes, Kind::property)
            .def("hash_text", {req("self")}, {{"return", "str"}}, &k8s_hash_text, Kind::property)
            .def("hash_key", {req("self")}, {{"return", "str"}}, &k8s_hash_key, Kind::property)
            .def("to_dict", {req("self")}, {{"return", "dict"}}, &k8s_to_dict)
            .def("from_dict", {req("d")}, {{"d", "dict"}, {"return", "'K8sRegion'"}}, &k8s_from_dict,
                 Kind::static_method)
            .def("username", {req("self")}, {{"return", "str"}}, &k8s_username, Kind::property)
            .def("__str__", {req("self")}, {}, &k8s_str);
        c.bind();
    }
    {
        // Used without instances: every method is static and the state sits on the class. The lock
        // is created once, as the class is defined, so all threads share the same one.
        ClassStatement c(m, "CloudRegions");
        c.annotate("_region_list", "Optional[List[CloudRegion]]")
            .attr("_region_list", nb::none())
            .attr("_region_list_lock", global("threading").attr("Lock")())
            .def("get_aws_regions", {}, {{"return", "List[AWSRegion]"}}, &get_aws_regions, Kind::static_method)
            .def("get_k8s_regions", {}, {{"return", "List[K8sRegion]"}}, &get_k8s_regions, Kind::static_method)
            .def("get_available_regions_list", {}, {{"return", "List[CloudRegion]"}}, &get_available_regions_list,
                 Kind::static_method)
            .def("_set_region_list", {req("region_list")}, {{"region_list", "List[CloudRegion]"}}, &set_region_list,
                 Kind::static_method)
            .def("reset_region_list", {}, {}, &reset_region_list, Kind::static_method)
            .def("find_with_hash_key", {req("hash_key")}, {{"hash_key", "str"}, {"return", "Optional[CloudRegion]"}},
                 &find_with_hash_key, Kind::static_method)
            .def("find", {req("cloud"), req("region_name")},
                 {{"cloud", "str"}, {"region_name", "str"}, {"return", "CloudRegion"}}, &find, Kind::static_method)
            .def("get_local_region", {}, {{"return", "CloudRegion"}}, &get_local_region, Kind::static_method)
            .def("are_region_lists_same", {req("region_list1"), req("region_list2")},
                 {{"region_list1", "List[CloudRegion]"}, {"region_list2", "List[CloudRegion]"}, {"return", "bool"}},
                 &are_region_lists_same, Kind::static_method);
        c.bind();
    }
}

}  // namespace nvx::cloud_spec
