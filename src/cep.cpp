#include "cep.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>

#include "bridge.h"
#include "kov.h"
#include "type.h"

namespace vadar {

namespace {

// The upper edge of a key window; near the top of the key range it stops at the largest key
// instead of wrapping round and cutting the window short.
std::uint64_t upperEdge(std::uint64_t key, std::uint32_t bound) {
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    return key > limit - bound ? limit : key + bound;
}

// Appends each tuple to the columns, step i to column i.
struct ColumnsEmit {
    std::vector<Positions>& columns;
    void operator()(const std::uint64_t* tuple, std::size_t steps) {
        for (std::size_t i = 0; i < steps; ++i) columns[i].push_back(tuple[i]);
    }
};

struct CountEmit {
    std::size_t count = 0;
    void operator()(const std::uint64_t*, std::size_t) { ++count; }
};

// Writes tuple t into column t of a row-major block of `steps` rows of `count` positions.
struct RowsEmit {
    std::uint64_t* rows;
    std::size_t count;
    std::size_t next = 0;
    void operator()(const std::uint64_t* tuple, std::size_t steps) {
        for (std::size_t i = 0; i < steps; ++i) rows[i * count + next] = tuple[i];
        ++next;
    }
};

}  // namespace

struct CEP::ImportedArrays {
    std::unique_ptr<BufferView> sourceView;
    std::vector<std::unique_ptr<BufferView>> conditionViews;
    const std::uint64_t* source = nullptr;
    std::vector<Window> conditions;
};

CEP::CEP(std::vector<std::uint32_t> max_gaps)
    : max_gaps_(std::move(max_gaps)),
      tuple_size_(static_cast<std::uint32_t>(max_gaps_.size()) + 1u) {}

template <typename Emit>
void CEP::extendTuple(const Window* windows, std::size_t steps, std::size_t step,
                      std::uint64_t* tuple, Emit& emit) const {
    const std::uint64_t previous = tuple[step - 1];
    const std::uint64_t last = previous + static_cast<std::uint64_t>(max_gaps_[step - 1]);
    const Window& window = windows[step];
    const std::uint64_t* first = window.begin;
    // Short windows are cheaper to walk than to search.
    if (window.ascending && window.size() > 32) {
        first = std::lower_bound(window.begin, window.end, previous);
    }
    for (const std::uint64_t* c = first; c != window.end; ++c) {
        if (*c > last && window.ascending) break;
        if (*c < previous || *c > last) continue;
        tuple[step] = *c;
        if (step + 1 == steps) {
            emit(tuple, steps);
        } else {
            extendTuple(windows, steps, step + 1, tuple, emit);
        }
    }
}

void CEP::findTuples(const std::vector<Positions>& windows, std::vector<Positions>& tuples) const {
    const std::size_t steps = windows.size();
    std::vector<Window> ranges(steps);
    for (std::size_t k = 0; k < steps; ++k) {
        ranges[k] = Window{windows[k].data(), windows[k].data() + windows[k].size()};
    }
    ranges[0].end = ranges[0].begin + 1;  // only the first element of list 0 starts tuples
    std::vector<Positions> columns(steps);
    ColumnsEmit emit{columns};
    Positions tuple(steps);
    tuple[0] = windows[0][0];
    extendTuple(ranges.data(), steps, 1, tuple.data(), emit);
    const std::size_t found = columns[0].size();
    for (std::size_t t = 0; t < found; ++t) {
        Positions row(steps);
        for (std::size_t k = 0; k < steps; ++k) row[k] = columns[k][t];
        tuples.push_back(std::move(row));
    }
}

void CEP::sparseFind(const std::uint64_t* source, const std::vector<Positions>& conditions,
                     std::vector<Positions>& columns) const {
    std::vector<Window> lists(tuple_size_);
    for (std::size_t k = 0; k < lists.size(); ++k) {
        lists[k] = Window{conditions[k].data(), conditions[k].data() + conditions[k].size()};
    }
    sparseFind(source, lists.data(), columns);
}

void CEP::sparseFind(const std::uint64_t* source, const Window* conditions,
                     std::vector<Positions>& columns) const {
    ColumnsEmit emit{columns};
    sweep(source, conditions, emit);
}

template <typename Emit>
void CEP::sweep(const std::uint64_t* source, const Window* conditions, Emit& emit) const {
    const std::size_t steps = tuple_size_;
    std::vector<std::size_t> cursors(steps, 0);
    std::vector<Window> windows(steps);
    Positions tuple(steps);
    const Window starts = conditions[0];
    std::vector<char> ascending(steps, 0);
    for (std::size_t k = 1; k < steps; ++k) {
        ascending[k] = std::is_sorted(conditions[k].begin, conditions[k].end) ? 1 : 0;
    }

    for (; cursors[0] < starts.size(); ++cursors[0]) {
        for (std::size_t k = 1; k < steps; ++k) {
            if (cursors[k] == conditions[k].size()) return;
        }
        const std::uint64_t* start = starts.begin + cursors[0];
        windows[0] = Window{start, start + 1};
        std::uint64_t lower = source[*start];
        std::uint64_t upper = upperEdge(lower, max_gaps_[0]);
        bool found = true;
        for (std::size_t k = 1; k < steps; ++k) {
            const std::uint64_t* list = conditions[k].begin;
            const std::size_t length = conditions[k].size();
            std::size_t edge = cursors[k];
            while (edge < length && source[list[edge]] < lower) ++edge;
            cursors[k] = edge;
            if (edge == length) {
                found = false;
                break;
            }
            const std::uint64_t edgeKey = source[list[edge]];
            lower = edgeKey;
            if (!found || edgeKey > upper) {
                // Nothing to find for this start; the later steps still move their edges.
                found = false;
                continue;
            }
            std::size_t end = edge + 1;
            while (end < length && source[list[end]] <= upper) ++end;
            windows[k] = Window{list + edge, list + end, ascending[k] != 0};
            if (k + 1 < steps) upper = upperEdge(source[list[end - 1]], max_gaps_[k]);
        }
        if (found) {
            tuple[0] = *start;
            extendTuple(windows.data(), steps, 1, tuple.data(), emit);
        }
    }
}

CEP::ImportedArrays CEP::importArrays(const std::vector<std::uint64_t>& arrowArrayPtrs,
                                      const std::vector<std::uint64_t>& arrowSchemaPtrs) const {
    check(!arrowArrayPtrs.empty(), "arrowArrayPtrs.size() > 0",
          "A source array address is required.");
    check(arrowSchemaPtrs.size() >= arrowArrayPtrs.size(),
          "arrowSchemaPtrs.size() >= arrowArrayPtrs.size()",
          "Every array address needs a schema address.");
    check(tuple_size_ >= 2, "tuple_size_ >= 2", "The pattern needs at least one bound.");
    check(arrowArrayPtrs.size() - 1 >= tuple_size_, "arrowArrayPtrs.size() - 1 >= tuple_size_",
          "Every step of the pattern needs a condition array.");

    check(arrowSchemaPtrs[0] != 0, "arrowSchemaPtr != 0", "arrowSchema address must not be zero.");
    const auto* sourceSchema = reinterpret_cast<const ArrowSchema*>(arrowSchemaPtrs[0]);
    const char* format = sourceSchema->format;
    check(format != nullptr, "format != nullptr", "format must not be null");
    // A released schema's format string may already be freed by its producer: it is not read.
    check(sourceSchema->release != nullptr, "arrowSchema->release != nullptr",
          "arrowSchema was released.");
    check(format[0] == 'L', "format[0] == 'L'", "format must be uint64_t");

    ImportedArrays imported;
    imported.sourceView = bufferFromArrow(arrowArrayPtrs[0], arrowSchemaPtrs[0]);
    imported.source = static_cast<const std::uint64_t*>(imported.sourceView->data_);
    const auto sourceLength = static_cast<std::uint64_t>(imported.sourceView->length_);

    // Condition arrays are read in place: they stay the caller's and unchanged for the call.
    std::vector<std::unique_ptr<BufferView>>& views = imported.conditionViews;
    std::vector<Window>& conditions = imported.conditions;
    views.reserve(arrowArrayPtrs.size() - 1);
    conditions.reserve(arrowArrayPtrs.size() - 1);
    for (std::size_t i = 1; i < arrowArrayPtrs.size(); ++i) {
        views.push_back(bufferFromArrow(arrowArrayPtrs[i], arrowSchemaPtrs[i]));
        // Condition arrays are read as 64-bit words; any other element would be read past the
        // end of its buffer.
        const auto* positions = dynamic_cast<const UInt64BufferView*>(views.back().get());
        check(positions != nullptr, "conditionFormat[0] == 'L'",
              "condition arrays must be uint64_t");
        const std::uint64_t* begin = positions->elements();
        conditions.push_back(Window{begin, begin + positions->length_});
    }
    for (std::size_t i = 0; i < tuple_size_; ++i) {
        check(conditions[i].size() > 0, "conditions[i].size() > 0",
              "condition is empty, should not happen");
        // Positions index the source array: one beyond it would read outside.
        bool inside = true;
        for (const std::uint64_t* p = conditions[i].begin; p != conditions[i].end; ++p) {
            inside &= *p < sourceLength;
        }
        check(inside, "conditions[i][j] < source length",
              "condition positions must be below the length of the source array");
    }

    return imported;
}

std::vector<Positions> CEP::do_arrow_batch(std::vector<std::uint64_t> arrowArrayPtrs,
                                           std::vector<std::uint64_t> arrowSchemaPtrs) const {
    const ImportedArrays imported = importArrays(arrowArrayPtrs, arrowSchemaPtrs);
    std::vector<Positions> columns(tuple_size_);
    sparseFind(imported.source, imported.conditions.data(), columns);
    return columns;
}

void CEP::searchArrowInto(std::vector<std::uint64_t> arrowArrayPtrs,
                          std::vector<std::uint64_t> arrowSchemaPtrs,
                          const std::function<std::uint64_t*(std::size_t)>& allocate) const {
    const ImportedArrays imported = importArrays(arrowArrayPtrs, arrowSchemaPtrs);
    CountEmit counter;
    sweep(imported.source, imported.conditions.data(), counter);
    RowsEmit writer{allocate(counter.count), counter.count};
    if (counter.count > 0) sweep(imported.source, imported.conditions.data(), writer);
}

}  // namespace vadar
