// worker_hub's internal header: the module handle, the helpers the operations
// share, and the bodies of the three classes' members, one per operation and
// named after it (module.cpp places them). For an instance operation a[0] is
// self; the other arguments follow in the declared order, defaults filled in;
// a static operation starts at a[0] with its first parameter.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::worker_hub {

// The module, kept by its body: operations read its names when they run, so a
// name replaced in the module (`time`, `api_hub_glbl`, `Process`, a class)
// takes effect.
extern nb::handle Module;

// ---------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------
// The class logger through the object (or class) it is read from.
inline nb::object logger(nb::handle self_or_cls) { return self_or_cls.attr("logger"); }
inline void info(nb::handle self, nb::handle message) { logger(self).attr("info")(message); }
inline void info(nb::handle self, const char* message) { info(self, nb::str(message)); }
inline void debug(nb::handle self, nb::handle message) { logger(self).attr("debug")(message); }
inline void debug(nb::handle self, const char* message) { debug(self, nb::str(message)); }
// The handle's machine record (`_node`), None before assign_node.
inline nb::object node_of(nb::handle self) { return self.attr("_node"); }
// The terminated-worker guard: ConnectionError "This worker is terminated.
// Please create a new worker." when self.terminating is true (read through the
// attribute, so its "No Node" assertion comes first on a handle without a
// machine). The first step of load, kill_proc, kill_all_procs, run_task,
// upload_files, open_notebook and open_vscode (handle.cpp).
void ensure_not_terminated(nb::handle self);

// ---------------------------------------------------------------------------
// WorkerSize, WorkerImage (sizes_images.cpp)
// ---------------------------------------------------------------------------
nb::object size_init(const Args& a);            // __init__(self, instance_type)
nb::object size_csv_header(const Args& a);      // get_csv_header(self)
nb::object size_str(const Args& a);             // __str__(self)
nb::object size_repr(const Args& a);            // __repr__(self)
nb::object size_name(const Args& a);            // property name
nb::object size_cpu_cores(const Args& a);       // property cpu_cores
nb::object size_memory_gb(const Args& a);       // property memory_gb
nb::object size_gpu_cores(const Args& a);       // property gpu_cores
nb::object size_default(const Args& a);         // property default
nb::object size_distributed(const Args& a);     // property distributed

nb::object image_init(const Args& a);           // __init__(self, instance_template)
nb::object image_csv_header(const Args& a);     // get_csv_header(self)
nb::object image_str(const Args& a);            // __str__(self)
nb::object image_repr(const Args& a);           // __repr__(self)
nb::object image_url(const Args& a);            // property url
nb::object image_name(const Args& a);           // property name
nb::object image_description(const Args& a);    // property description
nb::object image_order(const Args& a);          // property order
nb::object image_version(const Args& a);        // property version
nb::object image_min_client_v(const Args& a);   // property min_client_v
nb::object image_recommended_client_v(const Args& a);  // property recommended_client_v

// ---------------------------------------------------------------------------
// Worker
// ---------------------------------------------------------------------------
// handle.cpp
nb::object worker_init(const Args& a);          // __init__(self, region)
nb::object enter_block(const Args& a);          // __enter__(self)
nb::object exit_block(const Args& a);           // __exit__(self, *args)
nb::object get_csv_header(const Args& a);       // (self)
nb::object to_str(const Args& a);               // __str__(self)
nb::object instance_id(const Args& a);          // property
nb::object name(const Args& a);                 // property
nb::object type(const Args& a);                 // property
nb::object total_mem_gb(const Args& a);         // property
nb::object cpu(const Args& a);                  // property
nb::object gpu(const Args& a);                  // property
nb::object status(const Args& a);               // property
nb::object terminating(const Args& a);          // property
nb::object to_repr(const Args& a);              // __repr__(self)
nb::object assign_node(const Args& a);          // (self, node)
nb::object local_worker_factory(const Args& a); // static (k8s_region, region)
nb::object terminate(const Args& a);            // (self)

// processes.cpp
nb::object load(const Args& a);                 // (self, conn_conf, engine)
nb::object proc_list(const Args& a);            // property
nb::object remove_proc_from_cache(const Args& a);  // (self, proc_id)
nb::object kill_proc(const Args& a);            // (self, proc_id)
nb::object kill_all_procs(const Args& a);       // (self)

// tasks.cpp
nb::object create_webs_gateway(const Args& a);  // static _create_webs_gateway(node)
nb::object run_task(const Args& a);             // (self, task_file_path)
nb::object check_task(const Args& a);           // (self, task_uuid)

// transfers.cpp
nb::object upload_files(const Args& a);         // (self, source, destination)
nb::object download_files(const Args& a);       // (self, source, destination)
nb::object get_all_files(const Args& a);        // static _get_all_files(files_dir)

// notebooks.cpp
nb::object open_notebook(const Args& a);        // (self, dark_mode, get_url_only)
nb::object open_vscode(const Args& a);          // (self, dark_mode, get_url_only)

}  // namespace nvx::worker_hub
