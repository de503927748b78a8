// Machine types: the families (CloudInstanceFamily), the record of one type
// (CloudInstanceTypeDef), the class decorator static_init and the built-in
// catalogue (CloudInstances), whose records are built while the module loads.
#include "cloud_definitions.hpp"

#include <cstring>
#include <iterator>

namespace nvx::cloud_spec {

namespace {

// Returned by the definitions below that have no result of their own, as a Python function without
// a return statement gives None.
nb::object none() { return nb::none(); }
// Calls Python's own float type, so a row's int 2 becomes 2.0 and a value float refuses raises
// there. The rows mix ints and floats; the records get floats alone.
nb::object to_float(nb::handle o) { return nb::handle(reinterpret_cast<PyObject*>(&PyFloat_Type))(o); }
// A str, or an instance of a subclass of it, comes back as the same object with a new reference;
// anything else goes through str() first.
nb::object as_text(nb::handle o) { return PyUnicode_Check(o.ptr()) ? nb::borrow(o) : nb::object(str(o)); }

// CloudInstanceFamily

NVX_DEF(family_to_list, "List['CloudInstanceFamily']", (cls)) {
    // The class is looked up by its module name when the method runs, not captured, so the check
    // below tests against whatever that name holds at that moment.
    nb::object family = global("CloudInstanceFamily");
    nb::list out;
    for (nb::handle member : cls) {
        // A class method can be called on another class, so each member is checked before it is
        // taken; a member that is no CloudInstanceFamily ends the call with an error instead of a
        // mixed list.
        check_that([&] { return nb::isinstance(member, family); });
        out.append(member);
    }
    return out;
}

// CloudInstanceTypeDef

NVX_DEF(type_init, "", (self), (cloud, "str"), (instance_type, "str"), (power, "float"), (cpu_cores, "float"),
        (memory_gb, "float"), (gpu_cores, "float"), (local_ssd, "Optional[str]"), (network, "Optional[str]"),
        (instance_family_list, "List[CloudInstanceFamily]"), (available_regions, "List[str]"), (discount, "float"),
        (development_instance, "", false), (default_, "", false), (distributed, "", false)) {
    // The values are stored as they are given, with no conversion or check. Callers that want
    // floats and text convert first, as instances_static_init does. The two lists are not copied
    // either: the record holds the very list objects it was passed.
    self.attr("cloud") = cloud;
    self.attr("instance_type") = instance_type;
    self.attr("power") = power;
    self.attr("cpu_cores") = cpu_cores;
    self.attr("memory_gb") = memory_gb;
    self.attr("gpu_cores") = gpu_cores;
    self.attr("local_ssd") = local_ssd;
    self.attr("network") = network;
    self.attr("instance_family_list") = instance_family_list;
    self.attr("available_regions") = available_regions;
    self.attr("discount") = discount;
    self.attr("development_instance") = development_instance;
    // The parameter carries an underscore because default is a C++ keyword; the Python attribute
    // has the plain name.
    self.attr("default") = default_;
    self.attr("distributed") = distributed;
    return none();
}

// str() of a record is its type name alone, so two records of different clouds with the same type
// name print alike.
NVX_DEF(type_str, "str", (self)) { return self.attr("instance_type"); }

// Shared by the two placeholders. The family list and the region list are made anew at each call,
// so a caller that changes one placeholder does not change the next. The three flags are left out
// and take their default, false.
nb::object empty_type(const char* cloud, const char* instance_type) {
    nb::list families;
    families.append(global("CloudInstanceFamily").attr("GENERAL_PURPOSE"));
    return global("CloudInstanceTypeDef")(
        "cloud"_a = cloud, "instance_type"_a = instance_type, "power"_a = 0.0, "cpu_cores"_a = 0.0, "memory_gb"_a = 0.0,
        "gpu_cores"_a = 0.0, "local_ssd"_a = nb::none(), "network"_a = nb::none(), "instance_family_list"_a = families,
        "available_regions"_a = nb::list(), "discount"_a = 0.0);
}

// This record is separate from the catalogue's own m5.large row: its power, cores and memory are
// 0.0, and it is never added to instance_type_list. Use find for the real figures.
NVX_DEF(get_empty_aws, "'CloudInstanceTypeDef'") { return empty_type("AWS", "m5.large"); }
NVX_DEF(get_empty_k8s, "'CloudInstanceTypeDef'") { return empty_type("k8s", "Medium"); }

// Both comparisons are exact, unlike those of find, which ignore case: a record built by hand with
// cloud "aws" is not free tier. The catalogue's row is spelled "AWS" and "t3.micro", so its record
// gives True.
NVX_DEF(is_free_tier, "bool", (self)) {
    return nb::bool_(nb::object(self.attr("cloud")).equal(nb::str("AWS")) &&
                     nb::object(self.attr("instance_type")).equal(nb::str("t3.micro")));
}

// static_init, the class decorator: runs the class's own static_init, if it
// has one; only its absence is forgiven, any other failure to read it passes.
NVX_DEF(decorate, "", (cls)) {
    // The default is a null handle rather than None, so a missing attribute can be told from one
    // that is set to None; the truth test on the next line then skips the None as well.
    nb::object f = getattr_or(cls, "static_init", nb::handle());
    // Called with no argument: static_init read from the class is already bound to it when it is a
    // class method, as in CloudInstances.
    if (f && truthy(f)) f();
    // A decorator's result takes the place of the class it decorates, so the class itself has to
    // be handed back, with a reference of its own.
    return nb::borrow(cls);
}

// CloudInstances

bool starts_with(nb::handle text, const char* prefix) { return truthy(text.attr("startswith")(prefix)); }

// The records, one per row, into a new list read again for every row; the
// family and region lists are the row's own.
NVX_DEF(instances_static_init, "", (cls)) {
    // The old list is replaced, not emptied, so code that kept a reference to it still sees the
    // old records. The new list is in place before the first row is read: if a row fails, the
    // class is left with the records made up to that row.
    cls.attr("instance_type_list") = nb::list();
    // CloudInstanceTypeDef has to be bound in the module before this runs, which is why
    // define_catalogue puts its class statement ahead of that of CloudInstances.
    nb::object record_type = global("CloudInstanceTypeDef");
    // Each row is a list of eleven entries read by position, in the order catalogue_rows appends
    // them. A change of order or a new column must be made in both places.
    for (nb::handle row : cls.attr("instance_type_def_list")) {
        nb::object cloud = as_text(row[0]);
        nb::object instance_type = as_text(row[1]);
        nb::object power = to_float(row[2]), cpu_cores = to_float(row[3]), memory_gb = to_float(row[4]),
                   gpu_cores = to_float(row[5]);
        // These four are passed on as they stand. The family and region lists therefore remain
        // shared between the row and its record, and a change made through one shows in the other,
        // also after the records are built again.
        nb::object local_ssd = row[6], network = row[7], families = row[8], regions = row[9];
        nb::object discount = to_float(row[10]);
        // Lower case is used for the test only; the record keeps the name as the row spells it.
        nb::object type_lower = instance_type.attr("lower")();
        // Examples: "local.container" is a development type through its cloud "local"; "t3.small"
        // through its "t3" prefix; "t3.micro" has that prefix too but is taken out by the second
        // test, and "m5.large" meets neither. The flag is what filter later uses to leave a type
        // out.
        bool development = starts_with(cloud.attr("lower")(), "local") ||
                           (starts_with(type_lower, "t3") && !starts_with(type_lower, "t3.micro"));
        // The flags default and distributed are not passed, so they are False on each record built
        // here.
        nb::object record = record_type("cloud"_a = cloud, "instance_type"_a = instance_type, "power"_a = power,
                                        "cpu_cores"_a = cpu_cores, "memory_gb"_a = memory_gb, "gpu_cores"_a = gpu_cores,
                                        "local_ssd"_a = local_ssd, "network"_a = network,
                                        "instance_family_list"_a = families, "available_regions"_a = regions,
                                        "discount"_a = discount, "development_instance"_a = nb::bool_(development));
        // The append goes through the class attribute, so the record lands in whatever list the
        // class holds at that moment.
        cls.attr("instance_type_list").attr("append")(record);
    }
    return none();
}

NVX_DEF(add_dev_instances, "") {
    // Replaces the whole list, so records that were appended by hand since the last build are
    // dropped, and records found earlier are no longer the ones in the list, though they hold the
    // same figures.
    global("CloudInstances").attr("static_init")();
    return none();
}

// A linear search in catalogue order; the first match wins. The result is the catalogue's own
// record and not a copy, so a change to it is seen by later callers.
NVX_DEF(find_type, "CloudInstanceTypeDef", (cloud, "str"), (instance_type, "str")) {
    for (nb::handle record : global("CloudInstances").attr("instance_type_list")) {
        // The cloud is compared in upper case and the type name in lower case, on both sides:
        // find("aws", "T3.Micro") compares "AWS" with "AWS" and "t3.micro" with "t3.micro" and
        // returns that record. Either argument being None fails at the method call instead of
        // counting as no match.
        if (!nb::object(record.attr("cloud").attr("upper")()).equal(cloud.attr("upper")())) continue;
        if (nb::object(record.attr("instance_type").attr("lower")()).equal(instance_type.attr("lower")()))
            return nb::borrow(record);
    }
    // Reached when the loop ends without a match. SystemError is an ordinary Exception, unlike
    // SystemExit, so an except Exception clause around the call catches it.
    raise_text(PyExc_SystemError, (Text() << "Could not find " << cloud << " " << instance_type).done());
}

NVX_DEF(get_default_local_instance_type, "CloudInstanceTypeDef") {
    // Depends on the "local.container" row of the catalogue: if that row is renamed, this name has
    // to follow or the call raises SystemError.
    return global("CloudInstances").attr("find")("local", "local.container");
}

NVX_DEF(get_default_instance_type_def, "CloudInstanceTypeDef", (cloud, "str"), (is_gpu, "bool")) {
    // Both names exist in the catalogue under the cloud "AWS" only, so with the built-in rows
    // another cloud, such as "local", ends in the SystemError of find. The two names must stay in
    // step with the rows.
    return global("CloudInstances").attr("find")(cloud, truthy(is_gpu) ? "g4dn.xlarge" : "t3.micro");
}

NVX_DEF(filter, "List[CloudInstanceTypeDef]", (cls), (family, "CloudInstanceFamily"),
        (region_name, "Optional[str]", nvx::none_value), (include_development_instances, "", false)) {
    // Read once before the loop, so the argument may be any Python value with a truth value.
    bool include_development = truthy(include_development_instances);
    nb::list out;
    for (nb::handle record : cls.attr("instance_type_list")) {
        // The cheap flag test comes first. Without the argument, t3.small, t3.medium, t3.large and
        // local.container stay out of the result even though their rows name the asked family.
        if (truthy(record.attr("development_instance")) && !include_development) continue;
        // A type may belong to several families, so this is a membership test on its list:
        // t3.micro is found under both POPULAR and GENERAL_PURPOSE.
        if (!contains(record.attr("instance_family_list"), family)) continue;
        nb::object regions = record.attr("available_regions");
        // An empty region list means no restriction. For GENERAL_PURPOSE and "eu-west-2", m5.large
        // passes because it lists no region, m6i.large because its list has eu-west-2, and
        // m5dn.large is left out because its list lacks it. The region name must match in case.
        // The result is a new list of the catalogue's own records, in catalogue order.
        if (region_name.is_none() || !truthy(regions) || contains(regions, region_name)) out.append(record);
    }
    return out;
}

// The catalogue rows. Figures keep the kind they are written with: a number
// with a decimal point is a float, one without an int.

enum class Regions { none, m6i, m5dn, r5dn, r6i, x2idn, x2iedn, g4dn, g5, p3, p3dn, p4d };

// From here on, one array for each family of machines that is limited to certain regions.
// region_list copies the names in this order into a type's available_regions, and filter compares
// them exactly, so they must be written as the region names callers pass.
constexpr const char* m6i_regions[] = {
    "us-east-1",      "us-east-2",      "us-west-1",      "us-west-2",    "ap-south-1",   "ap-northeast-2",
    "ap-southeast-1", "ap-southeast-2", "ap-northeast-1", "ca-central-1", "eu-central-1", "eu-west-1",
    "eu-west-2",      "eu-west-3",      "sa-east-1",      "eu-north-1",   "eu-south-1",   "ap-east-1"};
constexpr const char* m5dn_regions[] = {"us-east-1",      "us-east-2",    "us-west-2", "ap-southeast-1",
                                        "ap-northeast-1", "eu-central-1", "eu-west-1"};
constexpr const char* r5dn_regions[] = {
    "us-east-1",      "us-east-2",    "us-west-2", "af-south-1", "ap-northeast-2", "ap-southeast-1", "ap-southeast-2",
    "ap-northeast-1", "eu-central-1", "eu-west-1", "eu-south-1", "eu-west-3",      "eu-north-1"};
constexpr const char* r6i_regions[] = {
    "us-east-1",      "us-east-2",      "us-west-1",    "us-west-2", "ap-south-1", "ap-northeast-2", "ap-southeast-1",
    "ap-southeast-2", "ap-northeast-1", "ca-central-1", "eu-west-1", "eu-west-2",  "eu-west-3",      "sa-east-1"};
constexpr const char* x2idn_regions[] = {"us-east-1",    "ap-south-1", "ap-southeast-1", "ap-northeast-1",
                                         "eu-central-1", "eu-west-1",  "us-west-2",      "ca-central-1"};
constexpr const char* x2iedn_regions[] = {"us-east-1",      "us-east-2",    "us-west-2", "ap-southeast-1",
                                          "ap-northeast-1", "eu-central-1", "eu-west-1", "ca-central-1"};
constexpr const char* g4dn_regions[] = {"us-east-1",      "us-east-2",      "us-west-1",      "us-west-2",
                                        "ap-south-1",     "ap-northeast-2", "ap-southeast-1", "ap-southeast-2",
                                        "ap-northeast-1", "ca-central-1",   "eu-central-1",   "eu-west-1",
                                        "eu-west-2",      "eu-west-3",      "sa-east-1"};
constexpr const char* g5_regions[] = {"us-east-1", "us-west-2", "eu-west-1",      "ca-central-1", "eu-central-1",
                                      "us-west-1", "us-west-2", "ap-northeast-1", "ap-south-1"};
constexpr const char* p3_regions[] = {"us-east-1",      "us-east-2",      "us-west-2",      "ap-northeast-2",
                                      "ap-southeast-1", "ap-southeast-2", "ap-northeast-1", "ca-central-1",
                                      "eu-central-1",   "eu-west-1",      "eu-west-2"};
constexpr const char* p3dn_regions[] = {"us-east-1", "us-west-2", "ap-northeast-1"};
constexpr const char* p4d_regions[] = {"us-east-1",      "us-east-2",    "us-west-2", "ap-northeast-2",
                                       "ap-northeast-1", "eu-central-1", "eu-west-1"};

// One machine type as compile-time text. The figures are strings so that the spelling survives
// until number reads it: "1" gives an int and "0.0" a float, a difference a double field would
// lose. local_ssd and network remain text in the record too, since they hold forms such as "2x300"
// and "~10".
struct Row {
    const char* cloud;
    const char* instance_type;
    const char* power;
    const char* cpu_cores;
    const char* memory_gb;
    const char* gpu_cores;
    const char* local_ssd;  // null: None
    const char* network;
    const char* families;  // P(opular), G(eneral purpose), M(emory optimized), A(ccelerated computing)
    Regions regions;
    const char* discount;
};

// The order counts: it is the order of instance_type_list, hence of what filter returns, and find
// takes the first match. Take m5dn.large: "PG" becomes the families POPULAR and GENERAL_PURPOSE,
// Regions::m5dn its seven region names, "1.4" the float 1.4 and "2" the int 2, which
// instances_static_init then turns into 2.0.
constexpr Row rows[] = {
    {"AWS", "t3.micro", "0.1", "2", "1", "0", nullptr, "~5", "PG", Regions::none, "0.0"},
    {"AWS", "m5.large", "1", "2", "8", "0", nullptr, "~10", "PG", Regions::none, "0.0"},
    {"AWS", "m5.xlarge", "2", "4", "16", "0", nullptr, "~10", "G", Regions::none, "25"},
    {"AWS", "m5.2xlarge", "4", "8", "32", "0", nullptr, "~10", "G", Regions::none, "37.5"},
    {"AWS", "m5.4xlarge", "8", "16", "64", "0", nullptr, "~10", "G", Regions::none, "51.13"},
    {"AWS", "m5.8xlarge", "16", "32", "128", "0", nullptr, "10", "G", Regions::none, "68.75"},
    {"AWS", "m5.12xlarge", "24", "48", "192", "0", nullptr, "10", "G", Regions::none, "73.96"},
    {"AWS", "m5.16xlarge", "32", "64", "256", "0", nullptr, "10", "G", Regions::none, "76.56"},
    {"AWS", "m5.24xlarge", "48", "96", "384", "0", nullptr, "20", "G", Regions::none, "79.17"},
    {"AWS", "m5.metal", "48", "96", "384", "0", nullptr, "25", "G", Regions::none, "79.17"},
    {"AWS", "m6i.large", "1", "2", "8", "0", nullptr, "~13", "PG", Regions::m6i, "0.0"},
    {"AWS", "m6i.xlarge", "2", "4", "16", "0", nullptr, "~13", "G", Regions::m6i, "25"},
    {"AWS", "m6i.2xlarge", "4", "8", "32", "0", nullptr, "~13", "G", Regions::m6i, "37.5"},
    {"AWS", "m6i.4xlarge", "8", "16", "64", "0", nullptr, "~13", "G", Regions::m6i, "53.13"},
    {"AWS", "m6i.8xlarge", "16", "32", "128", "0", nullptr, "12.5", "G", Regions::m6i, "68.75"},
    {"AWS", "m6i.12xlarge", "24", "48", "192", "0", nullptr, "19", "G", Regions::m6i, "73.96"},
    {"AWS", "m6i.16xlarge", "32", "64", "256", "0", nullptr, "25", "G", Regions::m6i, "76.56"},
    {"AWS", "m6i.24xlarge", "48", "96", "384", "0", nullptr, "37.5", "G", Regions::m6i, "79.17"},
    {"AWS", "m6i.32xlarge", "64", "128", "512", "0", nullptr, "50", "G", Regions::m6i, "82.42"},
    {"AWS", "m6i.metal", "64", "128", "512", "0", nullptr, "50", "G", Regions::m6i, "82.42"},
    {"AWS", "m5d.large", "1.1", "2", "8", "0", "75", "~10", "G", Regions::none, "15.04"},
    {"AWS", "m5d.xlarge", "2.3", "4", "16", "0", "150", "~10", "G", Regions::none, "36.28"},
    {"AWS", "m5d.2xlarge", "4.7", "8", "32", "0", "300", "~10", "G", Regions::none, "46.9"},
    {"AWS", "m5d.4xlarge", "9.4", "16", "64", "0", "2x300", "~10", "G", Regions::none, "60.18"},
    {"AWS", "m5d.8xlarge", "18.8", "32", "128", "0", "2x600", "10", "G", Regions::none, "73.45"},
    {"AWS", "m5d.12xlarge", "28.2", "48", "192", "0", "2x900", "10", "G", Regions::none, "77.88"},
    {"AWS", "m5d.16xlarge", "37.6", "64", "256", "0", "4x600", "20", "G", Regions::none, "80.09"},
    {"AWS", "m5d.24xlarge", "56.5", "96", "384", "0", "4x900", "25", "G", Regions::none, "82.3"},
    {"AWS", "m5d.metal", "56.5", "96", "384", "0", "4x900", "25", "G", Regions::none, "82.3"},
    {"AWS", "m5dn.large", "1.4", "2", "8", "0", "75", "~25", "PG", Regions::m5dn, "29.41"},
    {"AWS", "m5dn.xlarge", "2.8", "4", "16", "0", "150", "~25", "PG", Regions::m5dn, "47.06"},
    {"AWS", "m5dn.2xlarge", "5.6", "8", "32", "0", "300", "~25", "PG", Regions::m5dn, "55.88"},
    {"AWS", "m5dn.4xlarge", "11.3", "16", "64", "0", "2x300", "~25", "PG", Regions::m5dn, "66.91"},
    {"AWS", "m5dn.8xlarge", "22.6", "32", "128", "0", "2x600", "25", "PG", Regions::m5dn, "77.94"},
    {"AWS", "m5dn.12xlarge", "34", "48", "192", "0", "2x900", "50", "G", Regions::m5dn, "81.62"},
    {"AWS", "m5dn.16xlarge", "45.3", "64", "256", "0", "4x600", "75", "G", Regions::m5dn, "83.46"},
    {"AWS", "m5dn.24xlarge", "68", "96", "384", "0", "4x900", "100", "G", Regions::m5dn, "83.46"},
    {"AWS", "m5dn.metal", "68", "96", "384", "0", "4x900", "100", "G", Regions::m5dn, "83.46"},
    {"AWS", "r5dn.24xlarge", "83.5", "96", "768", "0", "4x900", "100", "M", Regions::r5dn, "85.03"},
    {"AWS", "r5dn.metal", "83.5", "96", "768", "0", "4x900", "100", "M", Regions::r5dn, "85.03"},
    {"AWS", "r6i.24xlarge", "63", "96", "768", "0", nullptr, "37.5", "M", Regions::r6i, "82.14"},
    {"AWS", "r6i.metal", "84", "128", "1024", "0", nullptr, "50", "M", Regions::r6i, "85.12"},
    {"AWS", "r6i.32xlarge", "84", "128", "1024", "0", nullptr, "50", "M", Regions::r6i, "85.12"},
    {"AWS", "x2idn.32xlarge", "138.9", "128", "2048", "0", "2x1900", "100", "M", Regions::x2idn, "86.5"},
    {"AWS", "x2iedn.32xlarge", "277.8", "128", "4096", "0", "2x1900", "100", "M", Regions::x2iedn, "87.85"},
    {"AWS", "g4dn.xlarge", "5.4", "4", "16", "1", "125", "~25", "PA", Regions::g4dn, "31.56"},
    {"AWS", "g4dn.2xlarge", "7.8", "8", "32", "1", "225", "~25", "PA", Regions::g4dn, "36.17"},
    {"AWS", "g4dn.4xlarge", "12.5", "16", "64", "1", "225", "~25", "PA", Regions::g4dn, "50.17"},
    {"AWS", "g4dn.8xlarge", "22.6", "32", "128", "1", "900", "50", "PA", Regions::g4dn, "66.91"},
    {"AWS", "g4dn.12xlarge", "40.7", "48", "192", "4", "900", "50", "A", Regions::g4dn, "78.53"},
    {"AWS", "g4dn.16xlarge", "45.3", "64", "256", "1", "900", "50", "A", Regions::g4dn, "77.94"},
    {"AWS", "g4dn.metal", "81.5", "96", "384", "8", "2x900", "100", "A", Regions::g4dn, "86.2"},
    {"AWS", "g5.xlarge", "10.4", "4", "16", "1", "250", "~10", "PA", Regions::g5, "40.36"},
    {"AWS", "g5.2xlarge", "12.6", "8", "32", "1", "450", "~10", "PA", Regions::g5, "45.54"},
    {"AWS", "g5.4xlarge", "16.9", "16", "64", "1", "600", "~25", "PA", Regions::g5, "55.67"},
    {"AWS", "g5.8xlarge", "25.5", "32", "128", "1", "900", "25", "PA", Regions::g5, "65.69"},
    {"AWS", "g5.12xlarge", "59", "48", "192", "4", "3800", "40", "PA", Regions::g5, "80.96"},
    {"AWS", "g5.16xlarge", "42.6", "64", "256", "1", "1900", "25", "A", Regions::g5, "76.56"},
    {"AWS", "g5.24xlarge", "84.8", "96", "384", "4", "3800", "50", "A", Regions::g5, "85.27"},
    {"AWS", "g5.48xlarge", "169.6", "192", "768", "8", "2x3800", "100", "A", Regions::g5, "87.48"},
    {"AWS", "p3.2xlarge", "31.8", "8", "61", "1", nullptr, "~10", "A", Regions::p3, "72.55"},
    {"AWS", "p3.8xlarge", "127.5", "32", "244", "4", nullptr, "10", "A", Regions::p3, "85.29"},
    {"AWS", "p3.16xlarge", "255", "64", "488", "8", nullptr, "25", "A", Regions::p3, "87.75"},
    {"AWS", "p3dn.24xlarge", "325.1", "96", "768", "8", "2x900", "100", "A", Regions::p3dn, "87.7"},
    {"AWS", "p4d.24xlarge", "341.3", "96", "1152", "8", "8x1000", "400", "A", Regions::p4d, "87.92"},
    {"local", "local.container", "1", "4", "8", "0", nullptr, "10", "PG", Regions::none, "0.0"},
    {"AWS", "t3.small", "0.2", "2", "2", "0", nullptr, "~5", "PG", Regions::none, "0.0"},
    {"AWS", "t3.medium", "0.4", "2", "4", "0", nullptr, "~5", "PG", Regions::none, "0.0"},
    {"AWS", "t3.large", "0.8", "2", "8", "0", nullptr, "~5", "PG", Regions::none, "0.0"},
};

// Turns a figure of a row into a Python number by its spelling: "34" has no point and gives the
// int 34, "45.3" gives the float 45.3. The point is the only mark looked for, so a figure such as
// "1e3" would go to the int reader and raise ValueError.
nb::object number(const char* written) {
    if (!std::strchr(written, '.')) return checked(PyLong_FromString(written, nullptr, 10));
    double value = PyOS_string_to_double(written, nullptr, nullptr);  // Python's own reading of a float literal
    // -1.0 is both a possible figure and the sign of a failure, so only a pending Python exception
    // tells the two apart.
    if (value == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return nb::float_(value);
}

// Makes a new list at each call, so two types with the same Regions value, such as m6i.large and
// m6i.xlarge, do not share one list and can be changed apart.
nb::object region_list(Regions which) {
    nb::list out;
    // The parameter is a reference to an array and its type is deduced, so the length of each
    // array is kept and the range loop works for all of them, whatever their sizes.
    auto add = [&](const auto& names) {
        for (const char* name : names) out.append(nb::str(name));
    };
    switch (which) {
    // The list stays empty, which filter reads as offered in any region. A new value of the enum
    // needs its own case here: without one it would fall through to the same empty list, and its
    // types would pass for every region.
    case Regions::none: break;
    case Regions::m6i: add(m6i_regions); break;
    case Regions::m5dn: add(m5dn_regions); break;
    case Regions::r5dn: add(r5dn_regions); break;
    case Regions::r6i: add(r6i_regions); break;
    case Regions::x2idn: add(x2idn_regions); break;
    case Regions::x2iedn: add(x2iedn_regions); break;
    case Regions::g4dn: add(g4dn_regions); break;
    case Regions::g5: add(g5_regions); break;
    case Regions::p3: add(p3_regions); break;
    case Regions::p3dn: add(p3dn_regions); break;
    case Regions::p4d: add(p4d_regions); break;
    }
    return out;
}

// Builds the Python form of the table, the value of instance_type_def_list. It reads the members
// of CloudInstanceFamily, so that class must be bound first.
nb::list catalogue_rows() {
    nb::object family = global("CloudInstanceFamily");
    nb::list out;
    for (const Row& r : rows) {
        nb::list families;
        // One family for each letter, in the order written: "PA" gives POPULAR, then
        // ACCELERATED_COMPUTING. The last branch takes every letter other than P, G and M, so a
        // mistyped letter would not raise an error but count as A. An empty text would give an
        // empty list, and filter would never return the type.
        for (const char* f = r.families; *f; ++f)
            families.append(family.attr(*f == 'P'   ? "POPULAR"
                                        : *f == 'G' ? "GENERAL_PURPOSE"
                                        : *f == 'M' ? "MEMORY_OPTIMIZED"
                                                    : "ACCELERATED_COMPUTING"));
        // The positions 0 to 10 that follow are the ones instances_static_init reads by index.
        nb::list row;
        row.append(nb::str(r.cloud));
        row.append(nb::str(r.instance_type));
        row.append(number(r.power));
        row.append(number(r.cpu_cores));
        row.append(number(r.memory_gb));
        row.append(number(r.gpu_cores));
        // A null pointer stands for a type without a local disk and becomes None; the conversion
        // to nb::object gives both branches one common type.
        row.append(r.local_ssd ? nb::object(nb::str(r.local_ssd)) : nb::none());
        row.append(nb::str(r.network));
        row.append(families);
        row.append(region_list(r.regions));
        row.append(number(r.discount));
        out.append(row);
    }
    return out;
}

}  // namespace

// The order of the blocks matters. The rows need the bound CloudInstanceFamily, the records need
// CloudInstanceTypeDef, and binding CloudInstances reads the decorator static_init, so
// CloudInstances comes last.
void define_catalogue(nb::module_& m) {
    {
        // With str as first base each member is also a string: CloudInstanceFamily.POPULAR ==
        // "Popular" holds, and so a plain "Popular" passed as family to filter matches as well.
        ClassStatement c(m, "CloudInstanceFamily",
                         {nb::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)), global("Enum")},
                         "The families of machine types the catalogue groups them in.");
        // The order of these four is the order in which the enum is iterated, and so that of
        // to_list.
        c.attr("POPULAR", nb::str("Popular"))
            .attr("GENERAL_PURPOSE", nb::str("General Purpose"))
            .attr("MEMORY_OPTIMIZED", nb::str("Memory Optimized"))
            .attr("ACCELERATED_COMPUTING", nb::str("Accelerated Computing"))
            .def("to_list", "family_to_list"_def, Kind::class_method, "Return every family, in definition order.");
        c.bind();
    }
    {
        // No base class and no equality method are given, so records compare by identity: a
        // placeholder never equals a catalogue record, even one with the same name.
        ClassStatement c(m, "CloudInstanceTypeDef", {},
                         "A machine type of the catalogue: cloud, type name, power, CPU and GPU cores, memory in GB,\n"
                         "local SSD, network, families, the regions offering it and its discount.");
        c.def("__init__", "type_init"_def)
            .def("__str__", "type_str"_def)
            .def("get_empty_aws", Kind::static_method,
                 "Return a placeholder AWS type (\"m5.large\") with every figure 0.")
            .def("get_empty_k8s", Kind::static_method,
                 "Return a placeholder Kubernetes type (\"Medium\") with every figure 0.")
            .def("is_free_tier", Kind::property, "Whether this is AWS's free-tier type t3.micro.");
        c.bind();
    }
    nb::object name = nb::str("static_init");
    // Set on the module before the class statement of CloudInstances, which looks the name up when
    // it binds. This function and the class's own static_init method share a name but are
    // separate: the function calls the method.
    m.attr("static_init") = make_function(
        {"static_init", name, m.attr("__name__"),
         docstrings_kept() ? "Class decorator: run the class's own static_init, when it has one, and return\n"
                             "the class."
                           : nullptr},
        "decorate"_def);
    {
        // instance_type_def_list gets its value here, while instance_type_list starts empty and is
        // filled when the decorator given to bind calls the class's static_init. That first build
        // works on the class it is handed, cls, and does not look up the name CloudInstances.
        ClassStatement c(m, "CloudInstances", {},
                         "The built-in catalogue of machine types (`instance_type_list`), built from its rows when\n"
                         "the module loads.");
        c.annotate("instance_type_def_list", "List[List]")
            .annotate("instance_type_list", "List[CloudInstanceTypeDef]")
            .attr("instance_type_def_list", catalogue_rows())
            .attr("instance_type_list", nb::list())
            .def("static_init", "instances_static_init"_def, Kind::class_method,
                 "Build `instance_type_list` anew from the catalogue rows; local types and t3 types other than\n"
                 "t3.micro are marked as development types.")
            .def("add_dev_instances", Kind::static_method, "Build the catalogue's records again.")
            .def("find", "find_type"_def, Kind::static_method,
                 "Return the type of `cloud` named `instance_type` (case ignored).\n\n"
                 "Raises SystemError when there is none.")
            .def("get_default_local_instance_type", Kind::static_method,
                 "Return the local container's type (\"local.container\").")
            .def("get_default_instance_type_def", Kind::static_method,
                 "Return the default type of `cloud`: \"g4dn.xlarge\" when `is_gpu`, else \"t3.micro\".")
            .def("filter", Kind::class_method,
                 "Return the types of `family` offered in `region_name` (any region when None, or when a type\n"
                 "lists none); development types only with `include_development_instances`.");
        // The decorator is the module's name static_init, read as the statement runs.
        c.bind(global("static_init"));
    }
}

}  // namespace nvx::cloud_spec
