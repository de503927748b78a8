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

NVX_DEF(size_init, "", (self), (instance_type)) {
    self.attr("_instance_type") = instance_type;
    return nb::none();
}

NVX_DEF(size_csv_header, "", (self)) { return nb::str("name,cpu_cores,memory_gb,gpu_cores,default,distributed"); }

// No cell of a size has its commas replaced.
NVX_DEF(size_str, "", (self)) {
    return listing::line({{self.attr("name")},
                          {self.attr("cpu_cores")},
                          {self.attr("memory_gb")},
                          {self.attr("gpu_cores")},
                          {self.attr("default")},
                          {self.attr("distributed")}});
}

NVX_DEF(size_repr, "", (self)) { return listing::representation(self, "WorkerSize"); }

NVX_DEF(size_name, "", (self)) { return size_type(self).attr("instance_type"); }
NVX_DEF(size_cpu_cores, "", (self)) { return size_type(self).attr("cpu_cores"); }
NVX_DEF(size_memory_gb, "", (self)) { return size_type(self).attr("memory_gb"); }
NVX_DEF(size_gpu_cores, "", (self)) { return size_type(self).attr("gpu_cores"); }
NVX_DEF(size_default, "", (self)) { return size_type(self).attr("default"); }
NVX_DEF(size_distributed, "", (self)) { return size_type(self).attr("distributed"); }

NVX_DEF(image_init, "", (self), (instance_template)) {
    self.attr("_instance_template") = instance_template;
    return nb::none();
}

NVX_DEF(image_csv_header, "", (self)) {
    return nb::str("url,name,order,version,min_client_v,recommended_client_v,description");
}

// The name and the description are prepared first (their commas become
// blanks; an empty or absent description an empty cell), the other cells are
// read as the line is built.
NVX_DEF(image_str, "", (self)) {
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

NVX_DEF(image_repr, "", (self)) { return listing::representation(self, "WorkerImage"); }

NVX_DEF(image_url, "", (self)) { return image_template(self).attr("instance_template_id"); }
NVX_DEF(image_name, "", (self)) { return image_template(self).attr("name"); }
NVX_DEF(image_description, "", (self)) { return image_template(self).attr("description"); }
NVX_DEF(image_order, "", (self)) { return image_template(self).attr("order"); }
NVX_DEF(image_version, "", (self)) { return image_template(self).attr("version"); }
NVX_DEF(image_min_client_v, "", (self)) { return image_template(self).attr("min_app_version"); }
NVX_DEF(image_recommended_client_v, "", (self)) { return image_template(self).attr("rec_app_version"); }

}  // namespace nvx::worker_hub
