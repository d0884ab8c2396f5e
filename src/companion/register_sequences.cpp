// Sequence searches of the companion: the new search over keys, partitions and step masks, and
// the counting and first-tuples forms of the CEP search. Inputs arrive checked and converted by
// vadar_arrow.sequences; what is tested here only guards the memory the kernels read.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "cep.h"
#include "interrupt.h"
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

// (tuples found, whether their number overflowed, the array or None).
py::tuple findSequencesToArray(const Keys& keys, bool signedKeys,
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
    input.threads = threads == 0 ? workerThreads() : threads;

    ResultArray result{steps.size()};
    SequenceCount found;
    {
        py::gil_scoped_release released;
        if (countOnly) {
            found = countSequences(input);
        } else {
            found = findSequences(input, limit, maxTuples,
                                  [&](std::size_t count) { return result.allocate(count); });
        }
    }
    return py::make_tuple(found.tuples, found.overflow, result.array);
}

py::object firstTuples(const CEP& cep, std::vector<std::uint64_t> arrays,
                       std::vector<std::uint64_t> schemas, std::uint64_t limit) {
    ResultArray result{cep.tuple_size()};
    cep.searchArrowFirst(std::move(arrays), std::move(schemas), limit,
                         [&](std::size_t count) { return result.allocate(count); });
    return result.array;
}

}  // namespace

void registerSequences(py::module_& m) {
    setInterruptPoll(pollSignalsWithLock);
    m.def("find_sequences", &findSequencesToArray, py::arg("keys"), py::arg("signed_keys"),
          py::arg("partitions"),
          py::arg("steps"), py::arg("within"), py::arg("total_within"), py::arg("count_only"),
          py::arg("limit"), py::arg("max_tuples"), py::arg("threads"));
    m.def("cep_count", &CEP::countArrow, py::arg("cep"), py::arg("arrays"), py::arg("schemas"),
          py::arg("stop_above"));
    m.def("cep_first", &firstTuples, py::arg("cep"), py::arg("arrays"), py::arg("schemas"),
          py::arg("limit"));
}

}  // namespace companion
}  // namespace vadar
