// Columns into digests and per-group digests: the native side of vadar_arrow.add, add_batch,
// group_quantiles and group_digests. Records arrive by address and stay the caller's; the
// reading runs without the interpreter lock and writes nothing to standard output.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "columns.h"
#include "groups.h"
#include "kov.h"
#include "register.h"
#include "tdigest.h"
#include "workers.h"

namespace py = pybind11;

namespace vadar {
namespace companion {

namespace {

using Addresses = std::vector<std::uint64_t>;

// The column is read in full before addColumn runs, so a column that readNumberColumn refuses by
// throwing leaves the digest as it was.
void addColumnToDigest(py::handle object, const Addresses& arrays, const Addresses& schemas) {
    const Using<TDigest> digest(object);
    // Declared after `digest`, so it is destroyed first: the interpreter lock is held again when
    // Using lets go of the Python object, on a throw as well.
    py::gil_scoped_release unlocked;
    addColumn(*digest, readNumberColumn(arrays, schemas));
}

void addColumnsToBank(py::handle object, const std::vector<Addresses>& arrays,
                      const std::vector<Addresses>& schemas) {
    const Using<NTDigest> used(object);
    NTDigest& bank = *used;
    py::gil_scoped_release unlocked;
    // The loop below runs to arrays.size() and indexes both lists, so unequal lengths have to stop
    // here.
    check(arrays.size() == schemas.size(), "arrays.size() == schemas.size()",
          "every column needs its schemas");
    // Every column is read, and so checked, before the first value goes in.
    std::vector<NumberColumn> columns;
    columns.reserve(arrays.size());
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        columns.push_back(readNumberColumn(arrays[i], schemas[i]));
    }
    addColumns(bank, columns);
}

// The groups' keys for Python: an int64 or uint64 array, or a list of str.
py::object keysOf(const Groups& groups) {
    const auto count = static_cast<py::ssize_t>(groups.size());
    switch (groups.kind) {
        case KeyKind::Signed: {
            py::array_t<std::int64_t> keys(count);
            std::int64_t* out = keys.mutable_data();
            for (py::ssize_t g = 0; g < count; ++g) {
                // Signed and unsigned keys share integerKeys, and only this cast brings the sign
                // back: an element of 2^64 - 1 comes out as -1.
                out[g] = static_cast<std::int64_t>(groups.integerKeys[g]);
            }
            // The return type is py::object, not the array's own type; the move hands the
            // reference over instead of counting a second one.
            return std::move(keys);
        }
        case KeyKind::Unsigned: {
            py::array_t<std::uint64_t> keys(count);
            std::copy(groups.integerKeys.begin(), groups.integerKeys.end(), keys.mutable_data());
            return std::move(keys);
        }
        case KeyKind::String: break;
    }
    // The list starts with `count` empty slots, each filled exactly once below. If a decode throws
    // halfway, the list is freed with its remaining slots still null, which Python allows.
    py::list keys(count);
    for (py::ssize_t g = 0; g < count; ++g) {
        // keyOffsets holds one entry more than there are groups. Offsets 0, 2, 5 give key 0 the
        // bytes 0 to 1 and key 1 the bytes 2 to 4; two equal offsets give an empty string.
        const std::int64_t from = groups.keyOffsets[g];
        const std::int64_t to = groups.keyOffsets[g + 1];
        // With "replace", bytes that are not UTF-8 become U+FFFD instead of an error, so null is
        // left for failures such as running out of memory.
        PyObject* text = PyUnicode_DecodeUTF8(groups.keyBytes.data() + from, to - from, "replace");
        if (text == nullptr) throw py::error_already_set();
        // PyList_SET_ITEM takes over the reference to `text`, so it must not be released here.
        PyList_SET_ITEM(keys.ptr(), g, text);
    }
    return std::move(keys);
}

py::tuple groupQuantilesOf(const Addresses& keyArrays, const Addresses& keySchemas,
                           const Addresses& valueArrays, const Addresses& valueSchemas,
                           const std::vector<double>& qs, std::uint32_t delta,
                           std::uint32_t bufferSize) {
    // Lives outside the block because the NumPy results are built from it once the lock is back;
    // the two columns are gone by then.
    GroupQuantiles answer;
    {
        py::gil_scoped_release unlocked;
        const KeyColumn keys = readKeyColumn(keyArrays, keySchemas);
        const NumberColumn values = readNumberColumn(valueArrays, valueSchemas);
        answer = quantilesByGroup(keys, values, qs, delta, bufferSize,
                                  workerThreadsFor(static_cast<std::size_t>(values.length)));
    }
    // One row per group, one column per entry of `qs`, in C order. The flat copy relies on
    // answer.quantiles holding exactly groups x qs values, group after group: with two quantiles,
    // group 1's second one is element 1 * 2 + 1 = 3.
    py::array_t<double> matrix({static_cast<py::ssize_t>(answer.groups.size()),
                                static_cast<py::ssize_t>(qs.size())});
    std::copy(answer.quantiles.begin(), answer.quantiles.end(), matrix.mutable_data());
    return py::make_tuple(keysOf(answer.groups), std::move(matrix));
}

py::tuple groupDigestsOf(const Addresses& keyArrays, const Addresses& keySchemas,
                         const Addresses& valueArrays, const Addresses& valueSchemas,
                         std::uint32_t delta, std::uint32_t bufferSize) {
    Groups groups;
    // A pointer, so that the bank can be declared before the block and built inside it; py::cast
    // then passes ownership to Python without copying the digests.
    std::unique_ptr<NTDigest> bank;
    {
        py::gil_scoped_release unlocked;
        const KeyColumn keys = readKeyColumn(keyArrays, keySchemas);
        const NumberColumn values = readNumberColumn(valueArrays, valueSchemas);
        const std::size_t threads = workerThreadsFor(static_cast<std::size_t>(values.length));
        // The grouping is kept in `groups` because it is needed twice: for the digests, and after
        // the block for the keys.
        groups = groupRows(keys, values, threads);
        bank = std::make_unique<NTDigest>(groupDigests(groups, delta, bufferSize, threads));
    }
    return py::make_tuple(keysOf(groups), py::cast(std::move(bank)));
}

py::tuple keyRanksOf(const Addresses& keyArrays, const Addresses& keySchemas) {
    // Read with the lock held, unlike in the functions above: the length sizes a NumPy array,
    // which can only be made under the lock.
    const KeyColumn keys = readKeyColumn(keyArrays, keySchemas);
    py::array_t<std::int64_t> ranks(static_cast<py::ssize_t>(keys.length));
    // The pointer is taken before the lock goes; the workers then write one rank per row straight
    // into the array that is returned.
    std::int64_t* out = ranks.mutable_data();
    Groups ranked;
    {
        py::gil_scoped_release unlocked;
        ranked = rankKeys(keys, out, workerThreadsFor(static_cast<std::size_t>(keys.length)));
    }
    return py::make_tuple(keysOf(ranked), std::move(ranks));
}

// Folds one key column into the rows' codes; the keys and the radix, or None for the radix
// where the codes would pass 64 bits.
py::tuple combineKeyRanksOf(const Addresses& keyArrays, const Addresses& keySchemas,
                            py::array_t<std::uint64_t, py::array::c_style> codes,
                            py::array_t<bool, py::array::c_style> present, std::uint64_t span) {
    const KeyColumn keys = readKeyColumn(keyArrays, keySchemas);
    // The kernel gets bare pointers and no lengths for these two arrays, so both must have one
    // entry per row of the key column.
    check(codes.size() == keys.length && present.size() == keys.length,
          "codes.size() == keys.length", "the key columns differ in length");
    // These are the caller's own arrays, updated in place; mutable_data throws if NumPy marks one
    // read-only.
    std::uint64_t* codeOut = codes.mutable_data();
    auto* presentOut = reinterpret_cast<std::uint8_t*>(present.mutable_data());
    Groups distinct;
    bool combined = false;
    {
        py::gil_scoped_release unlocked;
        combined = combineKeyRanks(keys, codeOut, presentOut, span,
                                   workerThreadsFor(static_cast<std::size_t>(keys.length)),
                                   distinct);
    }
    py::object radix = py::none();
    // The radix is the number of distinct keys but at least 1: five keys give 5, and a column
    // without any gives 1, not 0.
    if (combined) radix = py::int_(std::max<std::size_t>(1, distinct.size()));
    return py::make_tuple(keysOf(distinct), radix);
}

}  // namespace

void registerGroups(py::module_& m) {
    m.def("key_ranks", &keyRanksOf, py::arg("key_arrays"), py::arg("key_schemas"));
    // noconvert matters for `codes` and `present`: an array of another type would otherwise be
    // converted to a temporary copy, and the updates would be lost with it.
    m.def("combine_key_ranks", &combineKeyRanksOf, py::arg("key_arrays"), py::arg("key_schemas"),
          py::arg("codes").noconvert(), py::arg("present").noconvert(), py::arg("span"));
    m.def("add_column", &addColumnToDigest, py::arg("digest"), py::arg("arrays"),
          py::arg("schemas"));
    m.def("add_columns", &addColumnsToBank, py::arg("bank"), py::arg("arrays"),
          py::arg("schemas"));
    m.def("group_quantiles", &groupQuantilesOf, py::arg("key_arrays"), py::arg("key_schemas"),
          py::arg("value_arrays"), py::arg("value_schemas"), py::arg("q"), py::arg("delta"),
          py::arg("buffer_size"));
    m.def("group_digests", &groupDigestsOf, py::arg("key_arrays"), py::arg("key_schemas"),
          py::arg("value_arrays"), py::arg("value_schemas"), py::arg("delta"),
          py::arg("buffer_size"));
    // Python refuses columns it cannot hand over as Arrow records (a NumPy object array, ...)
    // with the same report and message as the native reading.
    m.def("refuse_column", [](const std::string& typeName, bool keys) {
        refuseColumn(typeName, keys ? ColumnUse::Keys : ColumnUse::Digest);
    });
    m.def(
        "holds_word",
        [](const py::array_t<std::uint64_t, py::array::c_style>& words, std::uint64_t word) {
            // c_style makes the words contiguous, so the data pointer and the total element count
            // describe the whole array whatever its shape.
            const auto n = static_cast<std::size_t>(words.size());
            const py::gil_scoped_release unlocked;
            return holdsWord(words.data(), n, word, workerThreadsFor(n));
        },
        py::arg("words"), py::arg("word"));
}

}  // namespace companion
}  // namespace vadar
