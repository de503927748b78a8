// engine_assist: the distributed compute session of a worker process (Spark,
// Dask, RAPIDS Dask), the engine dispatch, the engines facade and the
// data-frame helpers. Shared declarations of the module's source files.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::engine_assist {

// The module; the classes and imported names are read from it at call time,
// so replacing one of them (core_scope_glbl, a helper class) takes effect.

extern const Logger engines_log;  // the Spark operations
extern const Logger core_log;     // Dask, RAPIDS Dask and the dispatch

// True for setting names that carry a secret (secret, password, token,
// credential, access key); their values never reach a log in the clear.
bool is_secret_key(nb::handle key);
extern const char* const kMask;

void define_frame_types(nb::module_& m);  // AllEngineTypes, SparkError
void define_spark(nb::module_& m);        // SparkHelper
void define_dask(nb::module_& m);         // DaskHelper, RapidsDaskHelper
void define_dispatch(nb::module_& m);     // EngineAssist
void define_frame_util(nb::module_& m);   // DataFrameUtil
void define_facade(nb::module_& m);       // engines

}  // namespace nvx::engine_assist
