// Compression of the prediction step's bodies under the wire names of
// CoreSpec.PREDICT_API_COMPRESSION_ALGOS; each library is loaded at its first use.
#include "preparation/wrangle/wrangle.hpp"

namespace nvx::wrangle {

namespace {

enum class Algo { lz4, gzip, zlib, none };

// Exact names, case included; "deflate" is the zlib format, not a raw stream.
Algo algo_of(nb::handle name) {
    if (name.equal(nb::str("lz4"))) return Algo::lz4;
    if (name.equal(nb::str("gzip"))) return Algo::gzip;
    if (name.equal(nb::str("zlib")) || name.equal(nb::str("deflate"))) return Algo::zlib;
    return Algo::none;
}

nb::object codec(Algo algo, const char* function) {
    switch (algo) {
    case Algo::lz4: return import_attr("lz4.frame", function);
    case Algo::gzip: return import_attr("gzip", function);
    case Algo::zlib: return import_attr("zlib", function);
    case Algo::none: break;
    }
    return nb::none();
}

}  // namespace

nb::object compress_df(nb::handle compression_algo, nb::handle df_bytes) {
    Algo algo = algo_of(compression_algo);
    if (algo == Algo::none)
        raise_text(PyExc_NotImplementedError,
                   (Text() << "Compression type " << compression_algo
                           << " is not supported. Please use one of the supported algorithms: "
                           << global("CoreSpec").attr("PREDICT_API_COMPRESSION_ALGOS"))
                       .done());
    return codec(algo, "compress")(df_bytes);
}

nb::object decompress_df(nb::handle compression_algo, nb::handle df_bytes) {
    Algo algo = algo_of(compression_algo);
    if (algo == Algo::none)
        raise_text(PyExc_NotImplementedError,
                   (Text() << "Compression type " << compression_algo << " is not supported.").done());
    return codec(algo, "decompress")(df_bytes);
}

}  // namespace nvx::wrangle
