// Sequence searches of the companion: the new search over keys, partitions and step masks, and
// the counting and first-tuples forms of the CEP search. Inputs arrive checked and converted by
// vadar_arrow.sequences; what is tested here only guards the memory the kernels read. String
// partitions are coded to numbers here, by a table that a stream keeps from batch to batch.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "cep.h"
#include "columns.h"
#include "groups.h"
#include "interrupt.h"
#include "partition_codes.h"
#include "register.h"
#include "sequences.h"
#include "workers.h"

namespace py = pybind11;

namespace vadar {
namespace companion {

namespace {

using Keys = py::array_t<std::uint64_t, py::array::c_style>;
using Mask = py::array_t<std::uint8_t, py::array::c_style>;

// An array of `steps` rows that NumPy owns, made when the kernel knows the number of tuples.
struct ResultArray {
    std::size_t steps;
    py::object array = py::none();
    std::uint64_t* allocate(std::size_t count) {
        py::gil_scoped_acquire gil;
        py::array_t<std::uint64_t> made(
            {static_cast<py::ssize_t>(steps), static_cast<py::ssize_t>(count)});
        std::uint64_t* data = made.mutable_data();
        array = std::move(made);
        return data;
    }
};

// Ctrl-C during a search: the kernels run without the interpreter lock, which reading the
// pending signals needs.
void pollSignalsWithLock() {
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Rows per thread of a search by default. A search makes several parallel passes on one set
// of workers; on 15 processors 300,000 rows took 1.5 ms on one thread, 0.9 on four and 0.76 on
// six, 150,000 rows 0.7 ms on one or two, and 1M rows 2.0 ms from seven threads on.
constexpr std::size_t kRowsPerSearchThread = std::size_t{1} << 16;

// The threads of a search: `asked` (0: the default for its rows), at most a few per processor.
// More only cost their start, and the count makes room for each: threads=10**6 ran for seconds
// and 2**62 ran out of memory.
std::size_t threadsFor(std::size_t asked, std::size_t rows) {
    const std::size_t processors = std::max(1U, std::thread::hardware_concurrency());
    const std::size_t most = std::max<std::size_t>(64, 4 * processors);
    return std::min(asked == 0 ? workerThreadsFor(rows, kRowsPerSearchThread) : asked, most);
}

// (tuples found, whether their number overflowed, whether the count stopped once it had
// enough, the array or None).
py::tuple findSequencesToArray(const Keys& keys, bool signedKeys, bool smallestKeyIsNull,
                               const std::optional<Keys>& partitions,
                               const std::vector<Mask>& steps, std::vector<std::uint64_t> within,
                               std::uint64_t totalWithin, bool countOnly, std::uint64_t limit,
                               std::uint64_t maxTuples, std::size_t threads) {
    const auto rows = static_cast<std::size_t>(keys.size());
    if (steps.empty() || steps.size() > kMaxSequenceSteps || within.size() + 1 != steps.size()) {
        throw std::invalid_argument("steps and bounds do not fit together");
    }
    SequenceInput input;
    input.keys = keys.data();
    input.signedKeys = signedKeys;
    input.smallestKeyIsNull = smallestKeyIsNull;
    input.rows = rows;
    if (partitions) {
        if (static_cast<std::size_t>(partitions->size()) != rows) {
            throw std::invalid_argument("one partition per row is needed");
        }
        input.partitions = partitions->data();
    }
    for (const Mask& mask : steps) {
        if (static_cast<std::size_t>(mask.size()) != rows) {
            throw std::invalid_argument("one mask entry per row is needed");
        }
        input.steps.push_back(mask.data());
    }
    input.within = std::move(within);
    input.totalWithin = totalWithin;
    input.threads = threadsFor(threads, rows);

    ResultArray result{steps.size()};
    SequenceCount found;
    {
        py::gil_scoped_release released;
        if (countOnly) {
            found = countSequences(input, limit);
        } else {
            found = findSequences(input, limit, maxTuples,
                                  [&](std::size_t count) { return result.allocate(count); });
        }
    }
    return py::make_tuple(found.tuples, found.overflow, found.stopped, result.array);
}

py::object firstTuples(py::handle object, std::vector<std::uint64_t> arrays,
                       std::vector<std::uint64_t> schemas, std::uint64_t limit) {
    const CEP& cep = nativeOf<CEP>(object);
    ResultArray result{cep.tuple_size()};
    cep.searchArrowFirst(std::move(arrays), std::move(schemas), limit,
                         [&](std::size_t count) { return result.allocate(count); });
    return result.array;
}

// A stream's codes; the lock keeps two threads pushing to one stream from writing the table at
// once (the coding runs without the interpreter lock).
struct PartitionTable {
    StringCodes codes;
    std::mutex lock;
    std::size_t threads = 0;  // that code a column: 0 for the default of its rows
};

// (codes, validity): one uint64 code and one validity byte per row of a column of strings or
// of a dictionary of strings, read in place; validity is None when every row has a code.
py::tuple codeStringColumn(PartitionTable& table, const std::vector<std::uint64_t>& arrays,
                           const std::vector<std::uint64_t>& schemas) {
    const KeyColumn column = readKeyColumn(arrays, schemas);
    if (column.kind != KeyKind::String) {
        throw std::invalid_argument("a partition coded as strings must hold strings");
    }
    const auto rows = static_cast<py::ssize_t>(column.length);
    py::array_t<std::uint64_t> codes(rows);
    py::array_t<std::uint8_t> valid(rows);
    std::uint64_t* codesOut = codes.mutable_data();
    std::uint8_t* validOut = valid.mutable_data();
    bool nulls = false;
    {
        py::gil_scoped_release released;
        const std::lock_guard<std::mutex> held(table.lock);
        table.codes.codeColumn(column, codesOut, validOut,
                               threadsFor(table.threads, static_cast<std::size_t>(rows)));
        nulls = std::find(validOut, validOut + rows, std::uint8_t{0}) != validOut + rows;
    }
    return py::make_tuple(codes, nulls ? py::object(valid) : py::none());
}

// (codes, kinds, strings) for a one-dimensional NumPy array of objects: a str entry gets its
// code and kind 1, None kind 0 (a null), any other object kind 2 and code 0, left to the
// caller, as is a str that has no UTF-8 form (a lone surrogate). `strings` counts kind 1.
py::tuple codeStringObjects(PartitionTable& table, const py::array& objects) {
    if (objects.ndim() != 1 || objects.dtype().kind() != 'O' ||
        (objects.flags() & py::array::c_style) == 0) {
        throw std::invalid_argument("a contiguous one-dimensional array of objects is needed");
    }
    const py::ssize_t rows = objects.shape(0);
    const auto* items = static_cast<PyObject* const*>(objects.data());
    py::array_t<std::uint64_t> codes(rows);
    py::array_t<std::uint8_t> kinds(rows);
    std::uint64_t* codesOut = codes.mutable_data();
    std::uint8_t* kindsOut = kinds.mutable_data();
    py::ssize_t strings = 0;
    const std::lock_guard<std::mutex> held(table.lock);
    for (py::ssize_t i = 0; i < rows; ++i) {
        PyObject* item = items[i];
        codesOut[i] = 0;
        kindsOut[i] = 2;
        if (item == Py_None) {
            kindsOut[i] = 0;
        } else if (PyUnicode_Check(item)) {
            Py_ssize_t size = 0;
            const char* text = PyUnicode_AsUTF8AndSize(item, &size);
            if (text == nullptr) {
                PyErr_Clear();
                continue;
            }
            codesOut[i] = table.codes.codeOf({text, static_cast<std::size_t>(size)});
            kindsOut[i] = 1;
            ++strings;
        }
    }
    return py::make_tuple(codes, kinds, strings);
}

}  // namespace

void registerSequences(py::module_& m) {
    py::class_<PartitionTable>(m, "StringCodes",
                               "Codes of partition strings, the same for a string in every call.")
        .def(py::init([](std::size_t threads) {
                 auto table = std::make_unique<PartitionTable>();
                 table->threads = threads;
                 return table;
             }),
             py::arg("threads") = 0)
        .def("__len__", [](PartitionTable& table) {
            const std::lock_guard<std::mutex> held(table.lock);
            return table.codes.size();
        });
    m.def("code_string_column", &codeStringColumn, py::arg("table"), py::arg("arrays"),
          py::arg("schemas"));
    m.def("code_string_objects", &codeStringObjects, py::arg("table"), py::arg("objects"));
    m.def(
        "unpack_bits",
        [](std::uintptr_t address, std::int64_t offset, std::size_t length) {
            py::array_t<std::uint8_t> out(length);
            if (length > 0) {
                std::uint8_t* into = out.mutable_data();
                const py::gil_scoped_release free;
                unpackBits(reinterpret_cast<const std::uint8_t*>(address), offset, length, into,
                           workerThreadsFor(length, std::size_t{1} << 20));
            }
            return out;
        },
        py::arg("address"), py::arg("offset"), py::arg("length"));
    setInterruptPoll(pollSignalsWithLock);
    m.def("find_sequences", &findSequencesToArray, py::arg("keys"), py::arg("signed_keys"),
          py::arg("smallest_key_is_null"), py::arg("partitions"),
          py::arg("steps"), py::arg("within"), py::arg("total_within"), py::arg("count_only"),
          py::arg("limit"), py::arg("max_tuples"), py::arg("threads"));
    m.def(
        "cep_count",
        [](py::handle cep, std::vector<std::uint64_t> arrays, std::vector<std::uint64_t> schemas,
           std::uint64_t stopAbove) {
            return nativeOf<CEP>(cep).countArrow(std::move(arrays), std::move(schemas), stopAbove);
        },
        py::arg("cep"), py::arg("arrays"), py::arg("schemas"), py::arg("stop_above"));
    m.def("cep_first", &firstTuples, py::arg("cep"), py::arg("arrays"), py::arg("schemas"),
          py::arg("limit"));
    m.def(
        "check_cep", [](py::handle cep) { nativeOf<CEP>(cep); }, py::arg("cep"));
}

}  // namespace companion
}  // namespace vadar
