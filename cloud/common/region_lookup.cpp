// The region look-up shared by cloud_spec and cloud_settings: the available
// list holds only the Kubernetes regions of the settings, yet a local machine,
// a saved local or AWS connection and an AWS account name other clouds.
#include "cloud/common/region_lookup.hpp"

namespace nvx::cloud {

static nb::object upper(nb::handle o) { return o.attr("upper")(); }
static nb::object lower(nb::handle o) { return o.attr("lower")(); }

nb::object find_region(nb::handle cloud, nb::handle region_name) {
    nb::object regions = module_global(package_module("cloud_spec"), "CloudRegions");
    try {
        return regions.attr("find")(cloud, region_name);
    } catch (nb::python_error& e) {
        // Names that are not texts have no other region: find's error stands.
        if (!e.matches(PyExc_SystemError) || !PyUnicode_Check(cloud.ptr()) || !PyUnicode_Check(region_name.ptr()))
            throw;
        nb::object wanted_cloud = upper(cloud);
        if (wanted_cloud.equal(nb::str("AWS"))) {
            nb::object wanted_name = lower(region_name);
            for (nb::handle region : regions.attr("get_aws_regions")())
                if (upper(region.attr("cloud")).equal(wanted_cloud) && lower(region.attr("name")).equal(wanted_name))
                    return nb::borrow(region);
        } else if (wanted_cloud.equal(nb::str("LOCAL"))) {
            return regions.attr("get_local_region")();
        }
        throw;
    }
}

}  // namespace nvx::cloud
