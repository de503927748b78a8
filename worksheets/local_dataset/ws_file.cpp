// The worksheet file, its writer and reader, and the read statistics of its present data.
#include "local_dataset.hpp"

namespace nvx::local_dataset {

nb::object ws_file_init(const Args& a) {
    nb::handle self = a[0];
    self.attr("saving_core_version") = nb::none();
    self.attr("ws_data_dict") = nb::none();
    self.attr("original_data_bytes_io") = nb::none();
    self.attr("original_data_size") = 0;
    self.attr("present_data_bytes_io") = nb::none();
    self.attr("present_data_size") = 0;
    return nb::none();
}

nb::object save_ws_file(const Args&) { raise(PyExc_NotImplementedError, "save_ws_file"); }

nb::object read_ws_file(const Args&) { raise(PyExc_NotImplementedError, "read_ws_file"); }

nb::object _get_ws_file_read_stats(const Args&) { raise(PyExc_NotImplementedError, "_get_ws_file_read_stats"); }

}  // namespace nvx::local_dataset
