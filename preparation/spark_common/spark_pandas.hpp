// The pandas API on Spark, as the Spark engine's code takes it. pyspark.pandas
// (pyspark 4.3, the newest) does not import beside pandas 3: the engine then
// refuses with an error naming both versions rather than the ImportError from
// deep inside pyspark. Every other engine works on pandas 3.
#pragma once

#include "nvx/nvx.hpp"

namespace nvx::spark_common {

inline nb::object spark_pandas() {
    import_module("pyspark");  // pyspark itself missing: its import error names the extra that installs it
    try {
        return import_module("pyspark.pandas");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        // Below pandas 3 the import failed for a reason of its own: it goes on as it is.
        if (major_version("pandas") < 3) throw;
        nb::object pandas_version = import_attr("pandas", "__version__");
        nb::object spark_version =
            or_else<nb::object>(nb::str("(unknown)"), [] { return import_attr("pyspark", "__version__"); });
        raise_from(PyExc_ImportError,
                   (Text() << "The Spark engine needs pandas below 3: pyspark " << spark_version
                           << " (pyspark.pandas) does not work with pandas " << pandas_version
                           << ". Install pandas<3 to use the Spark engine.")
                       .done(),
                   e.value());
    }
}

}  // namespace nvx::spark_common
