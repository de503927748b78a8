// Region records (CloudRegion and its kinds AWSRegion, LocalRegion, K8sRegion)
// and the process-wide region list CloudRegions.
#include "cloud_definitions.hpp"

namespace nvx::cloud_spec {

namespace {

// Each cell is handed to its class statement in define_regions, and the bodies below call super()
// through it. The base is therefore found from the class that defined the method, not from
// type(self), so a further subclass that reuses an inherited constructor does not call itself
// again.
ClassCell aws_region_cell, local_region_cell, k8s_region_cell;

nb::object none() { return nb::none(); }
// Shared property bodies: CloudRegion binds its is_ properties to always_false, and a derived kind
// rebinds the one that describes it to always_true. A new kind needs its own property on the base
// as well, so that every region can be asked.
NVX_DEF(always_true, "bool", (self)) { return nb::bool_(true); }
NVX_DEF(always_false, "bool", (self)) { return nb::bool_(false); }
nb::object upper(nb::handle o) { return o.attr("upper")(); }
nb::object lower(nb::handle o) { return o.attr("lower")(); }

// CloudRegion

NVX_DEF(region_init, "", (self), (cloud, "str"), (name, "str"), (long_name, "str"), (short_name, "str")) {
    // The values are kept as given, with no check or conversion. The constructors of the derived
    // kinds end up here too, so these four attributes exist on any region they build.
    self.attr("cloud") = cloud;
    self.attr("name") = name;
    self.attr("long_name") = long_name;
    self.attr("short_name") = short_name;
    return none();
}

// k8s_to_dict calls this body directly and extends its result, so a key added here also appears in
// the dict of a K8sRegion.
NVX_DEF(region_to_dict, "dict", (self)) {
    nb::dict d;
    d["cloud"] = self.attr("cloud");
    d["name"] = self.attr("name");
    d["long_name"] = self.attr("long_name");
    d["short_name"] = self.attr("short_name");
    return d;
}

// Every kind but "k8s" comes back as a plain CloudRegion of texts.
NVX_DEF(region_from_dict, "'CloudRegion'", (d, "dict")) {
    // The match is exact and case-sensitive, and the K8s branch passes the whole dict on because
    // it also needs the "k8s_config" entry. An AWS region that goes through to_dict and back loses
    // its AWSRegion type but still compares equal to the original, since equality looks at cloud
    // and name.
    if (str(d["cloud"]).equal(nb::str("k8s"))) return global("K8sRegion").attr("from_dict")(d);
    nb::str cloud = str(d["cloud"]);
    nb::str name = str(d["name"]);
    nb::str long_name = str(d["long_name"]);
    nb::str short_name = str(d["short_name"]);
    return global("CloudRegion")(cloud, name, long_name, short_name);
}

NVX_DEF(region_str, "str", (self)) { return self.attr("long_name"); }

// Cloud "AWS" and name "us-east-1" give "AWS-us-east-1". Case is not folded, so a change in the
// spelling of either part gives the region another hash key and uuid.
NVX_DEF(region_hash_text, "str", (self)) { return (Text() << self.attr("cloud") << "-" << self.attr("name")).done(); }

NVX_DEF(region_hash_key, "str", (self)) {
    // hash_text is read through the instance, so a subclass that overrides it changes the digest
    // as well. The text is encoded first because md5 accepts bytes, not str.
    nb::object data = nb::object(self.attr("hash_text")).attr("encode")("utf-8");
    return global("hashlib").attr("md5")(data).attr("hexdigest")();
}

// An MD5 digest has 32 hex digits, just what UUID takes, and str() returns them grouped
// 8-4-4-4-12. For a K8sRegion the key comes from its K8sConfig, and UUID raises ValueError if that
// text is not in a form it accepts.
NVX_DEF(region_uuid, "str", (self)) { return str(global("UUID")(self.attr("hash_key"))); }

NVX_DEF(region_eq, "bool", (self), (o, "object")) {
    // Anything that is not a CloudRegion gives False before its attributes are read, so comparing
    // with None is fine. Kinds are not compared: a plain CloudRegion equals an AWSRegion with the
    // same cloud and name.
    if (!nb::isinstance(o, global("CloudRegion"))) return nb::bool_(false);
    nb::object same_cloud =
        checked(PyObject_RichCompare(nb::object(self.attr("cloud")).ptr(), nb::object(o.attr("cloud")).ptr(), Py_EQ));
    // Works like Python's `a and b`: a false first comparison is returned as it is and the names
    // are not compared.
    if (!truthy(same_cloud)) return same_cloud;
    nb::object same_name =
        checked(PyObject_RichCompare(nb::object(self.attr("name")).ptr(), nb::object(o.attr("name")).ptr(), Py_EQ));
    return same_name;
}

// The operating system's user; getpass is imported only when asked.
NVX_DEF(region_username, "str", (self)) {
    // The lambda holds both the import and the call, so a failure in either leads to the fallback
    // name. getuser can fail, for example, in a container whose user id has no password entry and
    // where no user variable is set in the environment.
    return or_else<nb::object>(nb::str("norvane_ai"), [] { return import_attr("getpass", "getuser")(); });
}

// AWSRegion, LocalRegion

NVX_DEF(aws_init, "", (self), (name, "str"), (long_name, "str"), (short_name, "str")) {
    // The cloud text is fixed here in upper case, and it goes into hash_text in that form.
    aws_region_cell.super(self).attr("__init__")("AWS", name, long_name, short_name);
    return none();
}

NVX_DEF(local_init, "", (self), (k8s_config, "K8sConfig | None", nvx::none_value)) {
    // Cloud and name are constants, so all LocalRegions start out equal, with the hash text
    // "local-local", whatever k8s_config they carry. The config is not part of to_dict either.
    local_region_cell.super(self).attr("__init__")("local", "local", "Local Dataset System", "Local");
    self.attr("k8s_config") = k8s_config;
    return none();
}

// K8sRegion

NVX_DEF(k8s_init, "", (self), (k8s_config, "K8sConfig"), (name, "Optional[str]", nvx::none_value),
        (long_name, "Optional[str]", nvx::none_value), (short_name, "Optional[str]", nvx::none_value)) {
    // The test is for truth, not for None, so an empty text also becomes "k8s". get_k8s_regions
    // relies on this when a configuration has no region name.
    name = truthy(name) ? nb::borrow(name) : nb::object(nb::str("k8s"));
    long_name = truthy(long_name) ? nb::borrow(long_name) : nb::object(nb::str("k8s"));
    short_name = truthy(short_name) ? nb::borrow(short_name) : nb::object(nb::str("k8s"));
    k8s_region_cell.super(self).attr("__init__")("k8s", name, long_name, short_name);
    self.attr("k8s_config") = k8s_config;
    return none();
}

// Identity comes from the configuration rather than from cloud and name, so regions whose names
// both defaulted to "k8s" can still be told apart by key. Equality is inherited and still goes by
// cloud and name.
NVX_DEF(k8s_hash_text, "str", (self)) { return self.attr("k8s_config").attr("hash_text"); }
NVX_DEF(k8s_hash_key, "str", (self)) { return self.attr("k8s_config").attr("hash_key"); }

NVX_DEF(k8s_to_dict, "dict", (self)) {
    nb::object d = region_to_dict_body(self);
    // This nested dict is what k8s_from_dict reads back. Renaming the key here means renaming it
    // there, or the round trip fails with a KeyError.
    d["k8s_config"] = self.attr("k8s_config").attr("to_dict")();
    return d;
}

NVX_DEF(k8s_from_dict, "'K8sRegion'", (d, "dict")) {
    // All four entries read here must be present. Names that are present but empty or None are
    // replaced by the constructor's defaults.
    nb::object config = global("K8sConfig").attr("from_dict")(d["k8s_config"]);
    nb::object name = d["name"], long_name = d["long_name"], short_name = d["short_name"];
    return global("K8sRegion")("k8s_config"_a = config, "name"_a = name, "long_name"_a = long_name,
                               "short_name"_a = short_name);
}

NVX_DEF(k8s_username, "str", (self)) {
    try {
        // The attribute is read while the return value is made, inside the try, so a failing
        // configuration property is caught below.
        return self.attr("k8s_config").attr("username");
    } catch (nb::python_error& e) {
        // An error that this call raises again leaves the property; any other is printed and
        // answered with the base class's user name.
        rethrow_unless_ordinary(e);
        // Written to standard output, as the platform's tools read it there.
        print_line(Stream::out,
                   (Text() << "ERROR: Could not get user name from k8s_config. Err: " << e.value()).done());
    }
    // username is a property, so this read runs region_username for the same instance; nothing is
    // called on the result.
    return k8s_region_cell.super(self).attr("username");
}

NVX_DEF(k8s_str, "", (self)) {
    // Both parts come from the configuration, not from the region's own username property, so the
    // operating system's user is not substituted here. User "ada" on host "h1" gives "ada@h1".
    nb::object config = self.attr("k8s_config");
    nb::object user = config.attr("username");
    return (Text() << user << "@" << config.attr("host_dns")).done();
}

// CloudRegions

struct AwsRow {
    // Becomes the region's name and so part of hash_text; editing it changes the region's hash key
    // and uuid.
    const char* name;
    // The text that str() of the region returns.
    const char* long_name;
    const char* short_name;
};

// get_aws_regions returns its records in the order of these rows.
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

NVX_DEF(get_aws_regions, "List[AWSRegion]") {
    nb::object kind = global("AWSRegion");
    nb::list out;
    // The columns are passed by position, in the order aws_init takes them; the cloud is added
    // there.
    for (const AwsRow& r : aws_regions) out.append(kind(text(r.name), text(r.long_name), text(r.short_name)));
    return out;
}

NVX_DEF(get_k8s_regions, "List[K8sRegion]") {
    nb::object kind = global("K8sRegion");
    nb::list out;
    // The settings are asked on every call; keeping the result is left to
    // get_available_regions_list.
    for (nb::handle config : global("core_settings_glbl").attr("get_k8s_config_list")()) {
        nb::object region_name = config.attr("region_name");
        nb::object long_name = config.attr("cluster_name");
        // Cluster "prod" with region name "east" gives the long name "prod (east)" and the name
        // and short name "east". Without a region name the long name stays "prod", and the
        // constructor turns the other two into "k8s".
        if (truthy(region_name)) long_name = (Text() << long_name << " (" << region_name << ")").done();
        out.append(kind("k8s_config"_a = config, "name"_a = region_name, "long_name"_a = long_name,
                        "short_name"_a = region_name));
    }
    return out;
}

NVX_DEF(get_available_regions_list, "List[CloudRegion]") {
    nb::object regions = global("CloudRegions");
    nb::object cached = regions.attr("_region_list");
    // None means not built yet. An empty list counts as built, so settings without Kubernetes
    // configurations are not read again until a reset. The kept list itself is returned, not a
    // copy, so a caller that changes it changes it for everyone.
    if (!cached.is_none()) return cached;
    nb::list built;
    for (nb::handle region : regions.attr("get_k8s_regions")()) built.append(region);
    // The new list is stored and then returned directly rather than read back, so a reset in
    // between cannot turn the answer into None.
    regions.attr("_set_region_list")(built);
    return built;
}

// Both writers of the kept list go through here. A threading.Lock cannot be taken twice by one
// thread, so this must not be called while holding it.
void store_region_list(nb::handle value) {
    nb::object regions = global("CloudRegions");
    LockGuard guard(nb::object(regions.attr("_region_list_lock")));
    regions.attr("_region_list") = value;
}

NVX_DEF(set_region_list, "", (region_list, "List[CloudRegion]")) {
    // The caller's list is kept without copying, and passing None has the same effect as a reset.
    store_region_list(region_list);
    return none();
}

NVX_DEF(reset_region_list, "") {
    // Regions and lists already handed out stay usable; the next build makes new region objects,
    // which are matched to the old ones by equality or hash key, not by identity.
    store_region_list(nb::none());
    return none();
}

NVX_DEF(find_with_hash_key, "Optional[CloudRegion]", (hash_key, "str")) {
    // May build the region list on first use. The first match wins, and no match is an ordinary
    // answer here, while find raises.
    for (nb::handle region : global("CloudRegions").attr("get_available_regions_list")())
        if (nb::object(region.attr("hash_key")).equal(hash_key)) return nb::borrow(region);
    return none();
}

NVX_DEF(find, "CloudRegion", (cloud, "str"), (region_name, "str")) {
    // find("K8S", "East") returns the region with cloud "k8s" and name "east". If several share a
    // name, as configurations without a region name all do with "k8s", the first in settings order
    // is returned.
    for (nb::handle region : global("CloudRegions").attr("get_available_regions_list")())
        if (upper(region.attr("cloud")).equal(upper(cloud)) && lower(region.attr("name")).equal(lower(region_name)))
            return nb::borrow(region);
    raise_text(PyExc_SystemError, (Text() << "Could not find " << cloud << " " << region_name).done());
}

// The record carries no K8sConfig and is not added to the available list.
NVX_DEF(get_local_region, "CloudRegion") { return global("LocalRegion")(); }

// Position by position, by hash key; two empty lists are not the same.
NVX_DEF(are_region_lists_same, "bool", (region_list1, "List[CloudRegion]"), (region_list2, "List[CloudRegion]")) {
    nb::handle first = region_list1, second = region_list2;
    // None counts as an empty list here, so two None arguments also give False.
    if (!truthy(first) || !truthy(second)) return nb::bool_(false);
    // Equal lengths are settled first, so the loop can index both lists with one counter. [A, B]
    // against [B, A] fails at position 0 if their keys differ.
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

// The order of the blocks matters: the derived classes look up CloudRegion in the module while
// they are being defined, and CloudRegions creates its lock from the module's threading, so that
// import has to come first.
void define_regions(nb::module_& m) {
    {
        ClassStatement c(
            m, "CloudRegion", {},
            "A region a worker may run in: its cloud (\"AWS\", \"k8s\", \"local\"), name, long name and short\n"
            "name. Regions compare equal on cloud and name.");
        // from_dict and the derived kinds' overrides use the same Python names as here; uuid is
        // not overridden, and because it reads hash_key through the instance it follows a
        // subclass's key.
        c.def("__init__", "region_init"_def)
            .def("to_dict", "region_to_dict"_def, "Return the cloud, name, long name and short name as a dict.")
            .def("from_dict", "region_from_dict"_def, Kind::static_method,
                 "Return the region a dict of to_dict describes: a K8sRegion for cloud \"k8s\", else a\n"
                 "plain CloudRegion of its texts.")
            .def("__str__", "region_str"_def)
            .def("is_local", "always_false"_def, Kind::property, "Whether this is the local dataset system.")
            .def("is_local_container", "always_false"_def, Kind::property, "Whether this is the local container.")
            .def("is_aws", "always_false"_def, Kind::property, "Whether this is an AWS region.")
            .def("is_k8s", "always_false"_def, Kind::property, "Whether this is a Kubernetes region.")
            .def("hash_text", "region_hash_text"_def, Kind::property,
                 "The text that identifies the region, \"<cloud>-<name>\".")
            .def("hash_key", "region_hash_key"_def, Kind::property, "The MD5 hex digest of `hash_text`.")
            .def("uuid", "region_uuid"_def, Kind::property, "`hash_key` as a UUID text.")
            .def("__eq__", "region_eq"_def)
            .def("username", "region_username"_def, Kind::property,
                 "The user the region is used as: the operating system's user (\"norvane_ai\" when that\n"
                 "cannot be read).");
        // Must run before the next block, which finds the base class under this name.
        c.bind();
    }
    {
        ClassStatement c(m, "AWSRegion", {global("CloudRegion")}, "An AWS region, by its AWS name (\"us-east-1\").");
        // Connects the cell to this class; aws_init needs it to reach CloudRegion's constructor.
        c.cell(aws_region_cell)
            .def("__init__", "aws_init"_def)
            .def("is_aws", "always_true"_def, Kind::property, "Always True.");
        c.bind();
    }
    {
        ClassStatement c(m, "LocalRegion", {global("CloudRegion")},
                         "\n    Local dataset system, the most primitive region\n    ");
        c.cell(local_region_cell)
            .def("__init__", "local_init"_def)
            .def("is_local", "always_true"_def, Kind::property, "Always True.");
        c.bind();
    }
    {
        ClassStatement c(m, "K8sRegion", {global("CloudRegion")},
                         "A Kubernetes region, reached through its K8sConfig; names default to \"k8s\".");
        // k8s_init and the fallback in k8s_username both go through this cell.
        c.cell(k8s_region_cell)
            .def("__init__", "k8s_init"_def)
            .def("is_k8s", "always_true"_def, Kind::property, "Always True.")
            .def("hash_text", "k8s_hash_text"_def, Kind::property, "The `hash_text` of the region's K8sConfig.")
            .def("hash_key", "k8s_hash_key"_def, Kind::property, "The `hash_key` of the region's K8sConfig.")
            .def("to_dict", "k8s_to_dict"_def,
                 "Return the region as a dict, its K8sConfig's dict under \"k8s_config\".")
            .def("from_dict", "k8s_from_dict"_def, Kind::static_method,
                 "Return the K8sRegion a dict of to_dict describes.")
            .def("username", "k8s_username"_def, Kind::property,
                 "The user name of the region's K8sConfig; the operating system's user when it cannot be read\n"
                 "(the failure printed).")
            .def("__str__", "k8s_str"_def);
        c.bind();
    }
    {
        ClassStatement c(m, "CloudRegions", {},
                         "The process-wide list of available regions: the Kubernetes regions of the settings, built\n"
                         "when first asked for.");
        // List and lock are attributes of the class, shared by all callers; the lock is made once,
        // when the class is defined. A method given without a body name uses the body of its own
        // name, while _set_region_list names its body because the two differ.
        c.annotate("_region_list", "Optional[List[CloudRegion]]")
            .attr("_region_list", nb::none())
            .attr("_region_list_lock", global("threading").attr("Lock")())
            .def("get_aws_regions", Kind::static_method, "Return every AWS region, as new records.")
            .def("get_k8s_regions", Kind::static_method,
                 "Return a K8sRegion for each Kubernetes configuration of the settings.")
            .def("get_available_regions_list", Kind::static_method,
                 "Return the available regions (the Kubernetes ones), built once and kept.")
            .def("_set_region_list", "set_region_list"_def, Kind::static_method)
            .def("reset_region_list", Kind::static_method,
                 "Forget the kept region list; the next call builds it again from the settings.")
            .def("find_with_hash_key", Kind::static_method,
                 "Return the available region whose hash_key is `hash_key`, or None.")
            .def("find", Kind::static_method,
                 "Return the available region of `cloud` named `region_name` (case ignored).\n\n"
                 "Raises SystemError when there is none.")
            .def("get_local_region", Kind::static_method, "Return a new LocalRegion.")
            .def("are_region_lists_same", Kind::static_method,
                 "Return whether two region lists hold the same regions (by hash_key) in the same order;\n"
                 "False when either is empty.");
        c.bind();
    }
}

}  // namespace nvx::cloud_spec
