// Digests that leave their process and meet others: bytes, merging, counts and extremes, many
// quantiles and ranks at once. The Python face of these is vadar_arrow/digests.py, which
// documents each; these functions take the vadar module's own TDigest and NTDigest objects.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "binding_bytes.h"
#include "digest_format.h"
#include "digest_ops.h"
#include "messages.h"
#include "register.h"
#include "tdigest.h"

namespace py = pybind11;

namespace vadar {
namespace companion {

namespace {

using Doubles = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The digests of an iterable; `kept` holds the Python objects for as long as the pointers are
// used, since an iterator's items may have no other owner.
std::vector<const TDigest*> digestsOf(py::iterable digests, std::vector<py::object>& kept) {
    std::vector<const TDigest*> found;
    for (py::handle item : digests) {
        kept.push_back(py::reinterpret_borrow<py::object>(item));
        found.push_back(&nativeOf<TDigest>(item));
    }
    return found;
}

// The digests and the other objects of a call, to mark as in use together.
std::vector<const void*> objectsOf(const std::vector<const TDigest*>& digests,
                                   const void* other = nullptr) {
    std::vector<const void*> objects(digests.begin(), digests.end());
    if (other != nullptr) objects.push_back(other);
    return objects;
}

Doubles doublesLike(py::ssize_t count) { return Doubles(count); }

// A position in `bank`, taken as a list takes its index: an integer (anything with __index__),
// never a float, which int() would truncate (a NumPy float32 slips through the binding
// library's conversion that way); a negative or too large one is out of range.
std::uint32_t bankIndex(const NTDigest& bank, py::handle index) {
    if (!PyIndex_Check(index.ptr())) {
        throw py::type_error(std::string("a bank index must be an integer, not ") +
                             Py_TYPE(index.ptr())->tp_name);
    }
    const auto number = py::reinterpret_steal<py::object>(PyNumber_Index(index.ptr()));
    if (!number) throw py::error_already_set();
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    check<std::out_of_range>(overflow == 0 && value >= 0 &&
                                 static_cast<unsigned long long>(value) < bank.size(),
                             messages::kDigestIndex);
    return static_cast<std::uint32_t>(value);
}

// --- Bytes of single digests, without the binding library's dispatch ---------------------------
// At some 800 bytes a digest's round trip through bytes takes less time than the binding
// library spends choosing an overload and converting arguments, so to_bytes and from_bytes are
// plain CPython functions. They take the same paths as the rest of this file for anything but
// an initialised vadar.TDigest and a bytes object.

// The vadar.TDigest type and the binding library's record of it, set when the functions are
// registered: finding the record by C++ type on every call would hash the type's name.
PyTypeObject* digestType = nullptr;
const py::detail::type_info* digestInfo = nullptr;

// Whether vadar.TDigest objects have the binding library's simple layout (one bound base, the
// holder in place), found at registration: a zeroed object of that layout needs only its two
// flags set, without the library's lookup of the type's bases. Owned either way.
bool digestLayoutIsSimple = false;

PyObject* newDigestInstance() {
    if (!digestLayoutIsSimple) return py::detail::make_new_instance(digestType);
    PyObject* object = digestType->tp_alloc(digestType, 0);
    if (object == nullptr) throw py::error_already_set();
    auto* instance = reinterpret_cast<py::detail::instance*>(object);
    instance->simple_layout = true;
    instance->owned = true;
    return object;
}

// A new vadar.TDigest object holding `digest`: what py::cast(std::move(digest)) makes, without
// its lookups of the type record by C++ type name and of an object that already holds the
// same pointer (a digest just made has none). Nor is the object entered in the binding
// library's registry of live objects: the registry lets a function that returns a pointer or
// reference to a C++ object hand back the Python object already holding it, and no function of
// either module returns a digest that way; it would cost a hash insert and erase per object.
PyObject* digestObject(TDigest&& digest) {
    using Holder = std::unique_ptr<TDigest>;
    auto object = py::reinterpret_steal<py::object>(newDigestInstance());
    auto* instance = reinterpret_cast<py::detail::instance*>(object.ptr());
    py::detail::value_and_holder slot = instance->get_value_and_holder(digestInfo);
    auto* native = new TDigest(std::move(digest));
    slot.value_ptr() = native;
    new (std::addressof(slot.holder<Holder>())) Holder(native);
    slot.set_holder_constructed();
    return object.release().ptr();
}

// The native digest of an initialised object of exactly the vadar.TDigest type, else nullptr
// (a subclass, another type or an object made without __init__ take the checked path).
const TDigest* exactDigest(PyObject* object) {
    if (Py_TYPE(object) != digestType) return nullptr;
    auto* instance = reinterpret_cast<py::detail::instance*>(object);
    if (!instance->simple_layout || !instance->simple_holder_constructed) return nullptr;
    return static_cast<const TDigest*>(instance->simple_value_holder[0]);
}

PyObject* toBytes(PyObject*, PyObject* digest) noexcept {
    try {
        if (const TDigest* native = exactDigest(digest)) {
            binding::InUse::awaitFree(native);  // the encoding runs no Python code
            return binding::encodedBytes(*native).release().ptr();
        }
        if (py::isinstance<NTDigest>(digest)) {
            return binding::encodedBytes(*Using<NTDigest>(digest)).release().ptr();
        }
        if (!py::isinstance<TDigest>(digest)) {
            throw py::type_error(std::string("expected a vadar.TDigest or a vadar.NTDigest, ") +
                                 "got " + Py_TYPE(digest)->tp_name);
        }
        return binding::encodedBytes(*Using<TDigest>(digest)).release().ptr();
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

PyObject* fromBytes(PyObject*, PyObject* data) noexcept {
    try {
        if (PyBytes_CheckExact(data)) {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data));
            return digestObject(
                format::decodeDigest(bytes, static_cast<std::size_t>(PyBytes_GET_SIZE(data))));
        }
        return digestObject(binding::decodeBuffer(data, format::decodeDigest));
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

PyMethodDef bytesFunctions[] = {
    {"to_bytes", toBytes, METH_O,
     "to_bytes(digest, /)\n--\n\n"
     "The byte form of a digest or a bank (docs/format.md), buffer included, unmerged."},
    {"from_bytes", fromBytes, METH_O,
     "from_bytes(data, /)\n--\n\n"
     "The digest that ``to_bytes`` wrote into `data` (any contiguous buffer: bytes, bytearray,\n"
     "memoryview, a pyarrow Buffer). Bytes that are truncated, longer than the digest, of a bank,\n"
     "of another or a newer format version, corrupted (the checksum) or of an impossible digest\n"
     "raise ValueError saying what is wrong."},
    {nullptr, nullptr, 0, nullptr},
};

py::tuple centroidArrays(py::handle object) {
    const Using<TDigest> used(object);
    const TDigest& digest = *used;
    digest.MergeInput();
    const std::vector<Centroid>& centroids = digest.impl().centroids();
    const auto count = static_cast<py::ssize_t>(centroids.size());
    Doubles means = doublesLike(count);
    Doubles weights = doublesLike(count);
    double* mean = means.mutable_data();
    double* weight = weights.mutable_data();
    for (py::ssize_t i = 0; i < count; ++i) {
        mean[i] = centroids[static_cast<std::size_t>(i)].mean;
        weight[i] = centroids[static_cast<std::size_t>(i)].weight;
    }
    return py::make_tuple(std::move(means), std::move(weights));
}

// NumPy hands over views at any byte offset (an array read from bytes, a field of a packed
// record); the kernels read doubles in place, so such a view is copied into aligned memory.
Doubles aligned(const Doubles& values) {
    if (reinterpret_cast<std::uintptr_t>(values.data()) % alignof(double) == 0) return values;
    Doubles copy = doublesLike(values.size());
    std::memcpy(copy.mutable_data(), values.data(),
                sizeof(double) * static_cast<std::size_t>(values.size()));
    return copy;
}

// Applies `kernel(digest, in, count, out)` to a flat array of doubles.
template <typename Kernel>
Doubles elementwise(py::handle object, const Doubles& values, Kernel kernel) {
    TDigest& digest = nativeOf<TDigest>(object);
    const Doubles in = aligned(values);
    Doubles out = doublesLike(in.size());
    // After the arrays are made (making them may run finalisers); the kernel runs no Python.
    binding::InUse::awaitFree(&digest);
    kernel(digest, in.data(), static_cast<std::size_t>(in.size()), out.mutable_data());
    return out;
}

}  // namespace

void registerDigests(py::module_& m) {
    digestType = reinterpret_cast<PyTypeObject*>(py::type::of<TDigest>().ptr());
    digestInfo = py::detail::get_type_info(typeid(TDigest), /*throw_if_missing=*/true);
    {
        const auto probe = py::reinterpret_steal<py::object>(
            py::detail::make_new_instance(digestType));
        const auto* instance = reinterpret_cast<const py::detail::instance*>(probe.ptr());
        digestLayoutIsSimple = instance->simple_layout && instance->owned &&
                               !instance->simple_holder_constructed &&
                               !instance->simple_instance_registered &&
                               instance->simple_value_holder[0] == nullptr;
    }
    if (PyModule_AddFunctions(m.ptr(), bytesFunctions) != 0) throw py::error_already_set();
    m.def("bank_from_bytes",
          [](py::handle data) { return binding::decodeBuffer(data, format::decodeBank); });

    m.def("merge", [](py::iterable digests) {
        std::vector<py::object> kept;
        const std::vector<const TDigest*> found = digestsOf(std::move(digests), kept);
        const binding::InUse use(objectsOf(found));
        return mergeDigests(found);
    });
    m.def("merge_into", [](py::handle target, py::iterable sources) {
        std::vector<py::object> kept;
        TDigest& into = nativeOf<TDigest>(target);
        const std::vector<const TDigest*> found = digestsOf(std::move(sources), kept);
        const binding::InUse use(objectsOf(found, &into));
        mergeInto(into, found);
    });
    // The index is read before the bank is marked in use: its __index__ may be Python code.
    m.def("bank_digest", [](py::handle bank, py::handle index) {
        const std::uint32_t position = bankIndex(nativeOf<NTDigest>(bank), index);
        return Using<NTDigest>(bank)->at(position).clone();
    });
    m.def("merge_into_bank", [](py::handle bank, py::handle index, py::iterable sources) {
        std::vector<py::object> kept;
        NTDigest& into = nativeOf<NTDigest>(bank);
        const std::uint32_t position = bankIndex(into, index);
        const std::vector<const TDigest*> found = digestsOf(std::move(sources), kept);
        const binding::InUse use(objectsOf(found, &into));
        mergeInto(into.at(position), found);
    });

    m.def("count", [](py::handle digest) { return valueCount(settledNativeOf<TDigest>(digest)); });
    m.def("min_max", [](py::handle digest) { return minMax(settledNativeOf<TDigest>(digest)); });
    m.def("mean", [](py::handle digest) { return settledNativeOf<TDigest>(digest).Mean(); });
    m.def("centroids", &centroidArrays);
    m.def("quantiles", [](py::handle digest, const Doubles& q) {
        return elementwise(digest, q, quantiles);
    });
    m.def("ranks", [](py::handle digest, const Doubles& x) {
        return elementwise(digest, x, ranks);
    });
    // The values of a flat array, added one by one as TDigest.add adds them (no output lines).
    m.def("add_values", [](py::handle digest, const Doubles& values) {
        const Using<TDigest> target(digest);
        const Doubles in = aligned(values);
        const double* value = in.data();
        for (py::ssize_t i = 0; i < in.size(); ++i) target->Add(value[i]);
    });
}

}  // namespace companion
}  // namespace vadar
