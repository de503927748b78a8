// The worksheet's frames, steps and frame metadata.
#include "sheet_hub.hpp"

namespace nvx::sheet_hub {

nb::object reset_steps(const Args&) { raise(PyExc_NotImplementedError, "reset_steps"); }

nb::object load_df(const Args&) { raise(PyExc_NotImplementedError, "load_df"); }

nb::object update_df(const Args&) { raise(PyExc_NotImplementedError, "update_df"); }

nb::object update_df_meta_total_rows(const Args&) { raise(PyExc_NotImplementedError, "update_df_meta_total_rows"); }

nb::object update_df_meta(const Args&) { raise(PyExc_NotImplementedError, "update_df_meta"); }

nb::object update_steps(const Args&) { raise(PyExc_NotImplementedError, "update_steps"); }

nb::object get_steps_dict(const Args&) { raise(PyExc_NotImplementedError, "get_steps_dict"); }

nb::object get_steps_from_dict(const Args&) { raise(PyExc_NotImplementedError, "get_steps_from_dict"); }

}  // namespace nvx::sheet_hub
