// Driver for scripts/tsan.sh: fills a digest bank from hand-made Arrow records through
// NTDigest::batch_add_arrow, on as many worker threads as OMP_NUM_THREADS gives, so that
// ThreadSanitizer sees every worker read its records, sort its buffer (the radix sort keeps
// per-thread scratch) and merge into its own digest, with one refused position in the middle.
// Afterwards each digest must equal a standalone digest given the same values, and exactly the
// readable positions must be released, once each. Exits 1 on any difference.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "arrow_records.h"
#include "messages.h"
#include "tdigest.h"

namespace {

using vadar::NTDigest;
using vadar::TDigest;

using vadar::testing_support::HandMadeArrow;

// One position's records and the values they hold, as the digests see them.
struct Records {
    template <typename Element>
    Records(const char* format, const std::vector<Element>& values) : arrow(format, values) {
        for (const Element value : values) asDoubles.push_back(static_cast<double>(value));
    }
    HandMadeArrow arrow;
    std::vector<double> asDoubles;
};

// Deterministic values without a shared generator: position and index decide each one.
double valueAt(std::size_t position, std::size_t index) {
    return std::sin(static_cast<double>(position * 7919 + index)) * 1000.0;
}

std::unique_ptr<Records> makeRecords(std::size_t position, std::size_t length) {
    switch (position % 4) {
        case 0: {
            std::vector<double> values(length);
            for (std::size_t i = 0; i < length; ++i) values[i] = valueAt(position, i);
            return std::make_unique<Records>("g", values);
        }
        case 1: {
            std::vector<std::int32_t> values(length);
            for (std::size_t i = 0; i < length; ++i) {
                values[i] = static_cast<std::int32_t>(valueAt(position, i));
            }
            return std::make_unique<Records>("i", values);
        }
        case 2: {
            std::vector<float> values(length);
            for (std::size_t i = 0; i < length; ++i) {
                values[i] = static_cast<float>(valueAt(position, i));
            }
            return std::make_unique<Records>("f", values);
        }
        default: {
            std::vector<std::uint8_t> values(length);
            for (std::size_t i = 0; i < length; ++i) {
                values[i] = static_cast<std::uint8_t>(static_cast<std::int64_t>(valueAt(position, i)));
            }
            return std::make_unique<Records>("C", values);
        }
    }
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

int main() {
    constexpr std::uint32_t kDigests = 24;
    constexpr std::uint32_t kDelta = 50;
    constexpr std::uint32_t kBufferSize = 200;  // above the insertion-sort limit: radix passes
    constexpr std::size_t kRefused = kDigests / 2;
    constexpr int kRounds = 3;
    const double quantiles[] = {0.0, 0.01, 0.25, 0.5, 0.9, 0.999, 1.0};

    NTDigest bank(kDigests, kDelta, kBufferSize);
    std::vector<TDigest> standalone;
    for (std::uint32_t i = 0; i < kDigests; ++i) standalone.emplace_back(kDelta, kBufferSize);

    int failures = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<std::unique_ptr<Records>> records;
        std::vector<std::uint64_t> arrays;
        std::vector<std::uint64_t> schemas;
        for (std::size_t i = 0; i < kDigests; ++i) {
            // Lengths differ so that the workers finish at different times.
            records.push_back(makeRecords(i + round * kDigests, 300 + 97 * i + 11 * round));
            if (i == kRefused) records.back()->arrow.array.null_count = 1;
            arrays.push_back(records.back()->arrow.arrayAddress());
            schemas.push_back(records.back()->arrow.schemaAddress());
        }
        std::string refusal;  // its two report lines go to stderr, with any ThreadSanitizer report
        try {
            bank.batch_add_arrow(arrays, schemas);
        } catch (const std::invalid_argument& e) {
            refusal = e.what();
        }
        if (refusal != vadar::messages::kNulls.message) {
            std::printf("round %d: expected the null-count refusal, got '%s'\n", round,
                        refusal.c_str());
            ++failures;
        }
        for (std::size_t i = 0; i < kDigests; ++i) {
            const Records& r = *records[i];
            const long expected = i == kRefused ? 0 : 1;
            const long arrayReleases = r.arrow.releaseCount("array");
            const long schemaReleases = r.arrow.releaseCount("schema");
            if (arrayReleases != expected || schemaReleases != expected ||
                r.arrow.releases.size() != static_cast<std::size_t>(2 * expected)) {
                std::printf("round %d position %zu: released %ld/%ld times, expected %ld\n", round,
                            i, arrayReleases, schemaReleases, expected);
                ++failures;
            }
            if (i != kRefused) {
                for (const double value : r.asDoubles) standalone[i].Add(value);
            }
        }
    }
    for (std::uint32_t i = 0; i < kDigests; ++i) {
        for (const double q : quantiles) {
            const double got = bank.Quantile(i, q);
            const double expected = standalone[i].Quantile(q);
            if (!sameBits(got, expected) && !(std::isnan(got) && std::isnan(expected))) {
                std::printf("digest %u q=%g: %.17g, standalone %.17g\n", i, q, got, expected);
                ++failures;
            }
        }
    }
    if (!bank.digest(kRefused).is_empty()) {
        std::printf("the refused position's digest is not empty\n");
        ++failures;
    }
    std::printf("bank driver: %u digests, %d rounds, %d differences\n", kDigests, kRounds, failures);
    return failures == 0 ? 0 : 1;
}
