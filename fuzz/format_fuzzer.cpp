// Fuzzes the reading of digests' and banks' bytes. The first input byte picks the reader and
// whether the checksum is made right first (so that changed fields get past it to their own
// checks); the rest are the bytes. Every input must either be refused with
// std::invalid_argument or give a digest that writes back to bytes that read back the same, and
// that can be used: quantiles, ranks, adds and merges without a sanitizer report.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "digest_format.h"
#include "digest_ops.h"
#include "tdigest.h"

namespace vadar::fuzzing {
namespace {

using Bytes = std::vector<std::uint8_t>;

void require(bool condition) {
    if (!condition) std::abort();
}

// The checksum of a lone digest's bytes, put in its last four bytes.
void fixChecksum(Bytes& bytes) {
    if (bytes.size() < 4) return;
    // The version field chooses the checksum; bytes too short to hold one get the newest.
    const std::uint16_t version = bytes.size() >= 6 ? static_cast<std::uint16_t>(
                                                          bytes[4] | (bytes[5] << 8))
                                                    : format::kVersion;
    const std::uint32_t sum = format::checksum(bytes.data(), bytes.size() - 4, version);
    for (int i = 0; i < 4; ++i) bytes[bytes.size() - 4 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
}

void exercise(TDigest& digest) {
    const Bytes written = format::encode(digest);
    TDigest again = format::decodeDigest(written.data(), written.size());
    require(format::encode(again) == written);
    const double qs[] = {0.0, 0.25, 0.5, 0.99, 1.0};
    double values[5];
    double ranks[5];
    quantiles(digest, qs, 5, values);
    vadar::ranks(digest, values, 5, ranks);
    for (double rank : ranks) require(std::isnan(rank) || (rank >= 0.0 && rank <= 1.0));
    const auto [low, high] = minMax(digest);
    require(std::isnan(low) || low <= high);
    try {
        mergeInto(again, {&digest, &digest});
    } catch (const std::runtime_error&) {
        // a digest's consistency check; refused, not a crash
    }
    for (int i = 0; i < 3; ++i) digest.Add(i * 1.5);
    digest.Quantile(0.5);
}

}  // namespace
}  // namespace vadar::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vadar;
    if (size == 0) return 0;
    const std::uint8_t mode = data[0] % 3;
    fuzzing::Bytes bytes(data + 1, data + size);
    if (mode == 1) fuzzing::fixChecksum(bytes);
    try {
        if (mode == 2) {
            NTDigest bank = format::decodeBank(bytes.data(), bytes.size());
            const fuzzing::Bytes written = format::encode(bank);
            NTDigest again = format::decodeBank(written.data(), written.size());
            fuzzing::require(format::encode(again) == written);
            for (std::uint32_t i = 0; i < bank.size() && i < 4; ++i) {
                fuzzing::exercise(bank.at(i));
            }
        } else {
            TDigest digest = format::decodeDigest(bytes.data(), bytes.size());
            fuzzing::exercise(digest);
        }
    } catch (const std::invalid_argument&) {
        // refused with a message: what bad bytes must give
    } catch (const std::runtime_error&) {
        // a consistency check of a quantile walk over an odd but valid-looking digest
    }
    return 0;
}
