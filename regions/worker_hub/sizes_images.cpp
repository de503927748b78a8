// WorkerSize and WorkerImage: the read-only records of the worker sizes and
// images a region offers. Each keeps the record it is given and reads it afresh
// on every use; both list themselves through nvx/listing.hpp.
#include "worker_hub.hpp"

#include "nvx/listing.hpp"

namespace nvx::worker_hub {

namespace {

nb::object size_type(nb::handle self) { return self.attr("_instance_type"); }
nb::object image_template(nb::handle self) { return self.attr("_instance_template"); }

}  // namespace

nb::object size_init(const Args& a) {
    a[0].attr("_instance_type") = a[1];
    return nb::none();
}

nb::object size_csv_header(const Args&) { return nb::str("name,cpu_cores,memory_gb,gpu_cores,default,distributed"); }

// No cell of a size has its commas replaced.
nb::object size_str(const Args& a) {
    nb::handle self = a[0];
    return listing::line({{self.attr("name")},
                          {self.attr("cpu_cores")},
                          {self.attr("memory_gb")},
                          {self.attr("gpu_cores")},
                          {self.attr("default")},
                          {self.attr("distributed")}});
}

nb::object size_repr(const Args& a) { return listing::representation(a[0], "WorkerSize"); }

nb::object size_name(const Args& a) { return size_type(a[0]).attr("instance_type"); }
nb::object size_cpu_cores(const Args& a) { return size_type(a[0]).attr("cpu_cores"); }
nb::object size_memory_gb(const Args& a) { return size_type(a[0]).attr("memory_gb"); }
nb::object size_gpu_cores(const Args& a) { return size_type(a[0]).attr("gpu_cores"); }
nb::object size_default(const Args& a) { return size_type(a[0]).attr("default"); }
nb::object size_distributed(const Args& a) { return size_type(a[0]).attr("distributed"); }

nb::object image_init(const Args& a) {
    a[0].attr("_instance_template") = a[1];
    return nb::none();
}

nb::object image_csv_header(const Args&) {
    return nb::str("url,name,order,version,min_client_v,recommended_client_v,description");
}

// The name and the description are prepared first (their commas become
// blanks; an empty or absent description an empty cell), the other cells are
// read as the line is built.
nb::object image_str(const Args& a) {
    nb::handle self = a[0];
    nb::object name = self.attr("name");
    nb::object description = truthy(self.attr("description")) ? self.attr("description") : nb::str("");
    return listing::line({{self.attr("url")},
                          {name, true},
                          {self.attr("order")},
                          {self.attr("version")},
                          {self.attr("min_client_v")},
                          {self.attr("recommended_client_v")},
                          {description, true}});
}

nb::object image_repr(const Args& a) { return listing::representation(a[0], "WorkerImage"); }

nb::object image_url(const Args& a) { return image_template(a[0]).attr("instance_template_id"); }
nb::object image_name(const Args& a) { return image_template(a[0]).attr("name"); }
nb::object image_description(const Args& a) { return image_template(a[0]).attr("description"); }
nb::object image_order(const Args& a) { return image_template(a[0]).attr("order"); }
nb::object image_version(const Args& a) { return image_template(a[0]).attr("version"); }
nb::object image_min_client_v(const Args& a) { return image_template(a[0]).attr("min_app_version"); }
nb::object image_recommended_client_v(const Args& a) { return image_template(a[0]).attr("rec_app_version"); }

}  // namespace nvx::worker_hub
