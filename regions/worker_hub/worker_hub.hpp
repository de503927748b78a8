// worker_hub's internal header: the helpers the operations
// share, and the bodies of the three classes' members, one per operation and
// named after it (module.cpp places them).
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::worker_hub {

// ---------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------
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
extern const Def size_init;         // __init__
extern const Def size_csv_header;   // get_csv_header
extern const Def size_str;          // __str__
extern const Def size_repr;         // __repr__
extern const Def size_name;         // property name
extern const Def size_cpu_cores;    // property cpu_cores
extern const Def size_memory_gb;    // property memory_gb
extern const Def size_gpu_cores;    // property gpu_cores
extern const Def size_default;      // property default
extern const Def size_distributed;  // property distributed

extern const Def image_init;                  // __init__
extern const Def image_csv_header;            // get_csv_header
extern const Def image_str;                   // __str__
extern const Def image_repr;                  // __repr__
extern const Def image_url;                   // property url
extern const Def image_name;                  // property name
extern const Def image_description;           // property description
extern const Def image_order;                 // property order
extern const Def image_version;               // property version
extern const Def image_min_client_v;          // property min_client_v
extern const Def image_recommended_client_v;  // property recommended_client_v

// ---------------------------------------------------------------------------
// Worker
// ---------------------------------------------------------------------------
// handle.cpp
extern const Def worker_init;  // __init__
extern const Def enter_block;  // __enter__
extern const Def exit_block;   // __exit__
extern const Def get_csv_header;
extern const Def to_str;             // __str__
extern const Def node_instance_id;   // property instance_id
extern const Def node_name;          // property name
extern const Def node_type;          // property type
extern const Def node_total_mem_gb;  // property total_mem_gb
extern const Def node_cpu;           // property cpu
extern const Def node_gpu;           // property gpu
extern const Def node_status;        // property status
extern const Def terminating;        // property
extern const Def to_repr;            // __repr__
extern const Def assign_node;
extern const Def local_worker_factory;  // static
extern const Def terminate;

// processes.cpp
extern const Def load;
extern const Def proc_list;  // property
extern const Def remove_proc_from_cache;
extern const Def kill_proc;
extern const Def kill_all_procs;

// tasks.cpp
extern const Def create_webs_gateway;  // static _create_webs_gateway
extern const Def run_task;
extern const Def check_task;

// transfers.cpp
extern const Def upload_files;
extern const Def download_files;
extern const Def get_all_files;  // static _get_all_files

// notebooks.cpp
extern const Def open_notebook;
extern const Def open_vscode;

}  // namespace nvx::worker_hub
