// Fuzzes the tuple search against the plain model in search_model.h. An input gives the bounds
// (small ones and the extremes of 32 bits), the source keys (equal to the positions, rising from
// a base that may sit just below 2^64 - 1 so the upper key edge saturates, or arbitrary), and the
// condition lists, sorted by key. The same search runs through sparseFind over position lists,
// sparseFind over windows read in place, and do_arrow_batch over records whose buffers have
// exactly the claimed size; all three must give the model's tuples in the model's order. A
// second mode runs findTuples on its own over arbitrary windows.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "bridge.h"
#include "cep.h"
#include "fuzz_input.h"
#include "search_model.h"

namespace vadar::fuzzing {
namespace {

constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();

std::vector<std::uint32_t> boundsFrom(Input& in, std::size_t count) {
    std::vector<std::uint32_t> bounds(count);
    for (std::uint32_t& bound : bounds) {
        const std::uint8_t selector = in.byte();
        if (selector < 200) {
            bound = selector % 20;
        } else {
            static const std::uint32_t extremes[] = {0, 0xffffffffu, 0xfffffffeu, 0x80000000u,
                                                     1000};
            bound = extremes[selector % 5];
        }
    }
    return bounds;
}

std::vector<std::uint64_t> keysFrom(Input& in, std::size_t length) {
    std::vector<std::uint64_t> keys(length);
    const std::uint8_t kind = in.byte() % 3;
    if (kind == 0) {
        for (std::size_t p = 0; p < length; ++p) keys[p] = p;
        return keys;
    }
    const std::uint8_t baseSelector = in.byte();
    std::uint64_t base;
    if (baseSelector < 128) {
        base = baseSelector;
    } else if (baseSelector < 224) {
        base = kTop - (baseSelector - 128);  // within a bound of the largest key
    } else {
        base = in.word<std::uint64_t>();
    }
    if (kind == 1) {
        // Nondecreasing: small steps, equal keys among them, and now and then a leap; the keys
        // stop at the largest one instead of wrapping.
        std::uint64_t key = base;
        for (std::size_t p = 0; p < length; ++p) {
            keys[p] = key;
            const std::uint8_t step = in.byte();
            const std::uint64_t rise = step < 248 ? step % 4 : in.word<std::uint32_t>();
            key = kTop - key < rise ? kTop : key + rise;
        }
    } else {
        // Arbitrary keys clustered around the base, so windows still catch some of them.
        for (std::size_t p = 0; p < length; ++p) keys[p] = base + in.byte() % 16;
    }
    return keys;
}

// The columns of a search turned into rows, after `skip` rows that were there before.
std::vector<Tuple> rowsOf(const std::vector<Positions>& columns, std::size_t skip) {
    std::vector<Tuple> rows;
    for (std::size_t t = skip; t < columns[0].size(); ++t) {
        Tuple row;
        for (const Positions& column : columns) row.push_back(column[t]);
        rows.push_back(row);
    }
    for (const Positions& column : columns) {
        expect(column.size() == columns[0].size(), "columns of different lengths");
    }
    return rows;
}

// Records over the keys and the lists, each buffer exactly as long as its array; the
// callbacks only count, and the search must not call them.
struct Exported {
    std::vector<std::unique_ptr<std::uint64_t[]>> buffers;
    std::vector<std::unique_ptr<const void*[]>> tables;
    std::vector<std::unique_ptr<ArrowArray>> arrays;
    std::vector<std::unique_ptr<ArrowSchema>> schemas;
    std::vector<std::uint64_t> arrayAddresses;
    std::vector<std::uint64_t> schemaAddresses;
    int releases = 0;

    void add(const std::vector<std::uint64_t>& values) {
        auto buffer = std::make_unique<std::uint64_t[]>(values.size());
        std::copy(values.begin(), values.end(), buffer.get());
        auto table = std::make_unique<const void*[]>(2);
        table[0] = nullptr;
        table[1] = buffer.get();
        auto array = std::make_unique<ArrowArray>();
        array->length = static_cast<std::int64_t>(values.size());
        array->n_buffers = 2;
        array->buffers = table.get();
        array->release = [](ArrowArray* a) { ++static_cast<Exported*>(a->private_data)->releases; };
        array->private_data = this;
        auto schema = std::make_unique<ArrowSchema>();
        schema->format = "L";
        schema->release = [](ArrowSchema* s) {
            ++static_cast<Exported*>(s->private_data)->releases;
        };
        schema->private_data = this;
        arrayAddresses.push_back(reinterpret_cast<std::uint64_t>(array.get()));
        schemaAddresses.push_back(reinterpret_cast<std::uint64_t>(schema.get()));
        buffers.push_back(std::move(buffer));
        tables.push_back(std::move(table));
        arrays.push_back(std::move(array));
        schemas.push_back(std::move(schema));
    }
};

void expectRows(const std::vector<Tuple>& got, const std::vector<Tuple>& expected,
                const char* what) {
    expect(got.size() == expected.size(), what);
    for (std::size_t t = 0; t < got.size(); ++t) expect(got[t] == expected[t], what);
}

void sparseSearch(Input& in) {
    const std::vector<std::uint32_t> bounds = boundsFrom(in, 1 + in.byte() % 4);
    const std::size_t steps = bounds.size() + 1;
    const std::size_t length = 1 + in.byte() % 40;
    const std::vector<std::uint64_t> keys = keysFrom(in, length);

    const std::uint8_t extra = in.byte();
    const std::size_t listCount = steps + (extra >= 192 ? 1 : 0);  // a list the search ignores
    std::vector<List> conditions(listCount);
    for (std::size_t k = 0; k < listCount; ++k) {
        List& list = conditions[k];
        const std::size_t size = 1 + in.byte() % 8;
        for (std::size_t i = 0; i < size; ++i) {
            // the ignored list may point anywhere: nothing reads through it
            list.push_back(k < steps ? in.byte() % length : in.word<std::uint64_t>());
        }
        const bool sorted = in.byte() < 240;
        if (sorted && k < steps) {
            std::stable_sort(list.begin(), list.end(),
                             [&](std::uint64_t a, std::uint64_t b) { return keys[a] < keys[b]; });
        }
    }

    // Wide bounds over long lists make tuples by the ten thousand, which buys no coverage and
    // slows every run: the lists are cut back until at most 512 tuples are possible.
    auto possible = [&] {
        std::size_t product = 1;
        for (std::size_t k = 0; k < steps; ++k) product *= conditions[k].size();
        return product;
    };
    while (possible() > 512) {
        auto longest = std::max_element(conditions.begin(), conditions.begin() + steps,
                                        [](const List& a, const List& b) {
                                            return a.size() < b.size();
                                        });
        longest->pop_back();
    }

    const std::vector<Tuple> expected = modelSearch(bounds, keys.data(), conditions);
    const CEP cep(bounds);

    // over position lists, appending after what the columns already hold
    std::vector<Positions> columns(steps, Positions{7});
    cep.sparseFind(keys.data(), conditions, columns);
    for (const Positions& column : columns) expect(column[0] == 7, "earlier content lost");
    expectRows(rowsOf(columns, 1), expected, "sparseFind over lists differs from the model");

    // over windows read in place
    std::vector<CEP::Window> windows;
    for (const List& list : conditions) {
        windows.push_back(CEP::Window{list.data(), list.data() + list.size()});
    }
    std::vector<Positions> inPlace(steps);
    cep.sparseFind(keys.data(), windows.data(), inPlace);
    expectRows(rowsOf(inPlace, 0), expected, "sparseFind over windows differs from the model");

    // through the Arrow entry
    Exported exported;
    exported.add(keys);
    for (const List& list : conditions) exported.add(list);
    const std::vector<Positions> result =
        cep.do_arrow_batch(exported.arrayAddresses, exported.schemaAddresses);
    expect(result.size() == steps, "do_arrow_batch gives the wrong number of columns");
    expectRows(rowsOf(result, 0), expected, "do_arrow_batch differs from the model");
    expect(exported.releases == 0, "do_arrow_batch released its records");

    // into one allocation of exactly the result's size, as the module's entry fills it
    std::vector<std::uint64_t> rows;
    std::size_t found = 0;
    cep.searchArrowInto(exported.arrayAddresses, exported.schemaAddresses, [&](std::size_t n) {
        found = n;
        rows.assign(steps * n, 0);
        return rows.data();
    });
    std::vector<Positions> filled(steps);
    for (std::size_t k = 0; k < steps; ++k) {
        filled[k].assign(rows.begin() + k * found, rows.begin() + (k + 1) * found);
    }
    expectRows(rowsOf(filled, 0), expected, "searchArrowInto differs from the model");
}

// findTuples on arbitrary windows: empty lists, duplicates, unsorted lists, values below the
// previous step.
void tupleEnumeration(Input& in) {
    const std::vector<std::uint32_t> bounds = boundsFrom(in, 1 + in.byte() % 4);
    const std::size_t steps = bounds.size() + 1;
    const std::uint64_t base = in.byte() < 224 ? 0 : kTop - 64;
    std::vector<Positions> windows(steps);
    for (std::size_t k = 0; k < steps; ++k) {
        const std::size_t size = (k == 0 ? 1 : 0) + in.byte() % 7;
        for (std::size_t i = 0; i < size; ++i) windows[k].push_back(base + in.byte() % 24);
    }
    const CEP cep(bounds);
    std::vector<Positions> tuples{Positions{1, 2}};  // earlier content stays in front
    cep.findTuples(windows, tuples);
    expect(tuples[0] == Positions({1, 2}), "findTuples dropped earlier content");
    tuples.erase(tuples.begin());
    std::vector<List> modelWindows(windows.begin(), windows.end());
    expectRows(tuples, modelTuples(bounds, modelWindows), "findTuples differs from the model");
}

}  // namespace
}  // namespace vadar::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vadar::fuzzing;
    Input in(data, size);
    if (in.byte() % 4 == 3) {
        tupleEnumeration(in);
    } else {
        sparseSearch(in);
    }
    return 0;
}
