// The records of the Arrow C stream and data interfaces as the companion's Python code walks
// them: the next chunk of a stream, and the release of a chunk's records. Done here rather than
// through ctypes, where each foreign call costs microseconds: a column of many small chunks
// spent more time on its records than on its values.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "bridge.h"
#include "register.h"

namespace py = pybind11;

#ifndef ARROW_C_STREAM_INTERFACE
#define ARROW_C_STREAM_INTERFACE
struct ArrowArrayStream {
    int (*get_schema)(struct ArrowArrayStream*, struct ArrowSchema* out);
    int (*get_next)(struct ArrowArrayStream*, struct ArrowArray* out);
    const char* (*get_last_error)(struct ArrowArrayStream*);
    void (*release)(struct ArrowArrayStream*);
    void* private_data;
};
#endif  // ARROW_C_STREAM_INTERFACE

namespace vadar {
namespace companion {

namespace {

template <typename T>
T* recordAt(std::uint64_t address) {
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
}

void failUnless(ArrowArrayStream& stream, int code, const char* what) {
    if (code == 0) return;
    const char* message = stream.get_last_error != nullptr ? stream.get_last_error(&stream)
                                                            : nullptr;
    const std::string detail =
        message != nullptr ? std::string(message) : "error code " + std::to_string(code);
    throw std::runtime_error(std::string("the Arrow stream failed to give its ") + what + ": " +
                             detail);
}

void releaseArray(ArrowArray& array) {
    if (array.release != nullptr) array.release(&array);
}

void streamSchema(std::uint64_t streamAddress, std::uint64_t schemaAddress) {
    ArrowArrayStream& stream = *recordAt<ArrowArrayStream>(streamAddress);
    failUnless(stream, stream.get_schema(&stream, recordAt<ArrowSchema>(schemaAddress)),
               "schema");
}

// Reads the stream's next array into `array` and, when there is one, a schema of its own into
// `schema` (a bank releases the schema of every array it reads). False at the end of the
// stream, where both records are left empty.
bool nextChunk(std::uint64_t streamAddress, std::uint64_t arrayAddress,
               std::uint64_t schemaAddress) {
    ArrowArrayStream& stream = *recordAt<ArrowArrayStream>(streamAddress);
    ArrowArray& array = *recordAt<ArrowArray>(arrayAddress);
    failUnless(stream, stream.get_next(&stream, &array), "next array");
    if (array.release == nullptr) return false;
    try {
        streamSchema(streamAddress, schemaAddress);
    } catch (...) {
        releaseArray(array);
        throw;
    }
    return true;
}

// Releases whichever of the two records is still live.
void releaseRecords(std::uint64_t arrayAddress, std::uint64_t schemaAddress) {
    releaseArray(*recordAt<ArrowArray>(arrayAddress));
    ArrowSchema& schema = *recordAt<ArrowSchema>(schemaAddress);
    if (schema.release != nullptr) schema.release(&schema);
}

}  // namespace

void registerRecords(py::module_& m) {
    m.def("next_chunk", &nextChunk, py::arg("stream"), py::arg("array"), py::arg("schema"));
    m.def("stream_schema", &streamSchema, py::arg("stream"), py::arg("schema"));
    m.def("release_records", &releaseRecords, py::arg("array"), py::arg("schema"));
}

}  // namespace companion
}  // namespace vadar
