// Bytes objects of the digests' byte form (digest_format.h), written straight into the memory
// of a new Python bytes object; for the binding units only.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "digest_format.h"

namespace vadar {
namespace binding {

template <typename Digest>
pybind11::bytes encodedBytes(const Digest& digest) {
    const std::size_t size = format::encodedSize(digest);
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (bytes == nullptr) throw pybind11::error_already_set();
    auto owned = pybind11::reinterpret_steal<pybind11::bytes>(bytes);
    format::encodeInto(digest, reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes)));
    return owned;
}

// The bytes of any object with the buffer protocol (bytes, bytearray, memoryview, a NumPy
// array), read in place; a buffer that is not C-contiguous is refused by the protocol.
template <typename Decode>
auto decodeBuffer(pybind11::handle data, Decode decode) {
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) {
        throw pybind11::error_already_set();
    }
    struct Release {
        Py_buffer* view;
        ~Release() { PyBuffer_Release(view); }
    } release{&view};
    return decode(static_cast<const std::uint8_t*>(view.buf), static_cast<std::size_t>(view.len));
}

}  // namespace binding
}  // namespace vadar
