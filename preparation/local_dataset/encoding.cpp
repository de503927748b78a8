// Encoding detection: chardet's incremental detector, fed the blocks it is
// given and read with fixed fallbacks, so detection never fails a caller.
#include "reads.hpp"

namespace nvx::local_dataset {

NVX_DEF(_detect_encoding, "Tuple[str, float]", (self), (bytes_top, "bytes"),
        (bytes_bottom, "Optional[bytes]", nvx::none_value)) {
    nb::object encoding = nb::str("utf-8");
    nb::object confidence = nb::float_(0.0);
    try {
        // Imported here: the detector library is loaded at the first detection only. The class is taken from
        // the package itself: chardet 7 warns at every import of its old module, chardet 5 has it here too.
        nb::object detector = import_attr("chardet", "UniversalDetector")();
        detector.attr("feed")(bytes_top);
        if (!bytes_bottom.is_none()) detector.attr("feed")(bytes_bottom);
        detector.attr("close")();
        // The two readings are independent: one failing leaves the other.
        or_else_with(
            [&] {
                nb::object result = detector.attr("result");
                if (contains(result, "confidence")) {
                    nb::object value = result["confidence"];
                    if (value > nb::int_(0)) confidence = nb::float_(value);
                }
            },
            [](nb::python_error&) {});
        or_else_with(
            [&] {
                nb::object result = detector.attr("result");
                if (contains(result, "encoding")) {
                    nb::str name = str(result["encoding"]);  // a null name reads "None"
                    if (nb::len(name) > 0) encoding = name;
                }
            },
            [](nb::python_error&) {});
    } catch (nb::python_error& e) {
        rethrow_unless_ordinary(e);
        or_else_with([&] { Logger::of(self).info("Can't detect encoding"); }, [](nb::python_error&) {});
    }
    return nb::make_tuple(encoding, confidence);
}

}  // namespace nvx::local_dataset
