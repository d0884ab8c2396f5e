#include "digest_format.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "cpu_features.h"
#include "kov.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// The checksum's vector path; the portable one gives the same bits.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && \
    defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#include <immintrin.h>
#define VADAR_VECTOR_CHECKSUM 1
#endif

namespace vadar {
namespace format {

namespace {

constexpr char kDigestMagic[4] = {'V', 'D', 'T', 'D'};
constexpr char kBankMagic[4] = {'V', 'D', 'T', 'B'};

// Flags of a digest record; every other bit must be clear.
constexpr std::uint16_t kWeightsAsU32 = 1;      // weights stored as u32, not f64
constexpr std::uint16_t kHasInfinities = 2;     // the two infinity counts follow the extremes
constexpr std::uint16_t kKnownFlags = kWeightsAsU32 | kHasInfinities;

constexpr std::size_t kHeaderSize = 24;   // magic, version, flags, delta, limit, two counts
constexpr std::size_t kExtremesSize = 24; // total weight, min, max (when there are centroids)
constexpr std::size_t kInfinitiesSize = 16;
constexpr std::size_t kChecksumSize = 4;
constexpr std::size_t kBankHeaderSize = 12;  // magic, version, flags, count
constexpr std::uint32_t kSmallestDelta = 10;
constexpr std::uint32_t kLargestBank = 2147483647u;
// Below this every partial sum of whole weights is exact.
constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
constexpr double kLargest = std::numeric_limits<double>::max();
constexpr std::uint64_t kHashBasis = 0xcbf29ce484222325;
constexpr std::uint64_t kHashPrime = 0x100000001b3;

// Every bit of the lanes' combination reaches every bit of the checksum: a product carries a
// change only upwards.
std::uint64_t mixed(std::uint64_t hash) {
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccd;
    hash ^= hash >> 33;
    hash *= 0xc4ceb9fe1a85ec53;
    return hash ^ (hash >> 33);
}

// --- The version 3 checksum (docs/format.md) --------------------------------------------------

constexpr std::uint64_t kWordKey = 0x9e3779b97f4a7c15;  // word k is keyed with (k + 1) times this

// One word's share of its lane: the product of its keyed halves, and the keyed word itself so
// that a zero half loses nothing of the other.
inline std::uint64_t productTerm(std::uint64_t word, std::uint64_t k) {
    const std::uint64_t x = word ^ (kWordKey * (k + 1));
    return (x & 0xffffffffu) * (x >> 32) + x;
}

std::uint64_t rotateLeft(std::uint64_t value, unsigned bits) {
    return (value << bits) | (value >> (64 - bits));
}

// --- Little-endian fields ---------------------------------------------------------------------

template <typename T>
T littleEndian(T value) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    std::uint8_t bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(bytes[i], bytes[sizeof(T) - 1 - i]);
    std::memcpy(&value, bytes, sizeof(T));
#endif
    return value;
}

template <typename T>
void put(std::uint8_t*& out, T value) {
    value = littleEndian(value);
    std::memcpy(out, &value, sizeof(T));
    out += sizeof(T);
}

template <typename T>
T get(const std::uint8_t* at) {
    T value;
    std::memcpy(&value, at, sizeof(T));
    return littleEndian(value);
}

// --- Refusals: every message text of the decoder is written here ------------------------------

std::string show(double value) {
    std::ostringstream text;
    text << std::setprecision(17) << value;
    return text.str();
}

std::string showMagic(const std::uint8_t* data, std::size_t size) {
    std::ostringstream text;
    text << "0x" << std::hex << std::setfill('0');
    for (std::size_t i = 0; i < size && i < 4; ++i) text << std::setw(2) << unsigned{data[i]};
    return text.str();
}

[[noreturn]] void refuse(const char* condition, const std::string& message) {
    check(false, condition, message.c_str());
    throw std::logic_error("unreachable");  // check(false, ...) has thrown
}

void refuseMagic(const std::uint8_t* data, std::size_t size, const char* kind,
                 const char* expected, const char* other, const char* otherKind) {
    if (size >= 4 && std::memcmp(data, other, 4) == 0) {
        refuse("magic", std::string("these are the bytes of ") + otherKind + ", not of " + kind);
    }
    refuse("magic", std::string("not ") + kind + ": the bytes start with " +
                        showMagic(data, size) + ", not '" + expected + "'");
}

void checkVersion(std::uint16_t version) {
    if (version == 0) refuse("version >= 1", "format version 0 does not exist");
    if (version > kVersion) {
        refuse("version <= kVersion", "format version " + std::to_string(version) +
                                          " is newer than this vadar reads (" +
                                          std::to_string(kVersion) + ")");
    }
}

void checkLength(std::size_t size, std::size_t needed, const char* what) {
    if (size < needed) {
        refuse("size >= needed", std::string("truncated: ") + what + " needs " +
                                     std::to_string(needed) + " bytes, " + std::to_string(size) +
                                     " remain");
    }
}

// Whether the bytes there are, up to four, are those of `magic`: shorter bytes are then
// reported as truncated rather than foreign.
bool startsLike(const std::uint8_t* data, std::size_t size, const char* magic) {
    return size == 0 || std::memcmp(data, magic, std::min<std::size_t>(size, 4)) == 0;
}

// Whole numbers by a round trip through an integer rather than std::floor, which without a
// host-specific instruction set is a library call per centroid.
bool isWhole(double weight) {
    if (!(weight >= 1.0)) return false;
    if (weight >= kExactIntegers) return std::isfinite(weight);  // every such double is whole
    return static_cast<double>(static_cast<std::int64_t>(weight)) == weight;
}

// Whether every weight is a whole number below 2^32. Between 0 and 2^32 adding 2^52 rounds a
// double to a whole number, so a weight is whole when that round trip keeps it: two additions
// a weight, no conversion and no branch, which the compiler turns into vector code.
bool weightsFitU32(const std::vector<Centroid>& centroids) {
    constexpr double kRounder = 4503599627370496.0;  // 2^52
    bool fit = true;
    for (const Centroid& c : centroids) {
        const double weight = c.weight;
        const double rounded = (weight + kRounder) - kRounder;
        fit &= (weight >= 0.0) & (weight <= 4294967295.0) & (rounded == weight);
    }
    return fit;
}

// --- One digest -------------------------------------------------------------------------------

struct Layout {
    std::uint16_t flags;
    std::size_t centroids;
    std::size_t buffered;

    std::size_t weightSize() const { return (flags & kWeightsAsU32) ? 4 : 8; }
    std::size_t size() const {
        return kHeaderSize + (centroids > 0 ? kExtremesSize : 0) +
               ((flags & kHasInfinities) ? kInfinitiesSize : 0) +
               centroids * (8 + weightSize()) + buffered * 8 + kChecksumSize;
    }
};

Layout layoutOf(const TDigest& digest) {
    const TDigest::TDigestImpl& impl = digest.impl();
    const std::vector<Centroid>& centroids = impl.centroids();
    if (centroids.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("a digest of more than 2^32 - 1 centroids has no byte form");
    }
    // Weights are whole numbers by construction (a value adds 1, merging adds weights, the
    // reader refuses any other) and none exceeds the total: below 2^32 it settles them all.
    const bool fit = impl.total_weight() <= 4294967295.0 || weightsFitU32(centroids);
    std::uint16_t flags = fit ? kWeightsAsU32 : 0;
    if (impl.negative_infinities() > 0 || impl.positive_infinities() > 0) flags |= kHasInfinities;
    return Layout{flags, centroids.size(), digest.input().size()};
}

// The means, then the weights as u32, of centroids whose weights are whole and below 2^32.
std::uint8_t* writeWholeCentroids(const Centroid* centroid, std::size_t count, std::uint8_t* out) {
    std::uint8_t* weights = out + 8 * count;
    std::size_t i = 0;
#if defined(__SSE2__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Two centroids a step. A whole w below 2^32 is the low 32 bits of the double 2^52 + w.
    const __m128d twoTo52 = _mm_set1_pd(4503599627370496.0);
    for (; i + 2 <= count; i += 2) {
        const __m128d first = _mm_loadu_pd(&centroid[i].mean);
        const __m128d second = _mm_loadu_pd(&centroid[i + 1].mean);
        _mm_storeu_pd(reinterpret_cast<double*>(out + 8 * i), _mm_unpacklo_pd(first, second));
        const __m128i bits =
            _mm_castpd_si128(_mm_add_pd(_mm_unpackhi_pd(first, second), twoTo52));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(weights + 4 * i),
                         _mm_shuffle_epi32(bits, _MM_SHUFFLE(3, 1, 2, 0)));
    }
#endif
    for (; i < count; ++i) {
        std::uint8_t* mean = out + 8 * i;
        std::uint8_t* weight = weights + 4 * i;
        put<double>(mean, centroid[i].mean);
        put<std::uint32_t>(weight, static_cast<std::uint32_t>(centroid[i].weight));
    }
    return weights + 4 * count;
}

std::uint8_t* writeDigest(const TDigest& digest, const Layout& layout, std::uint8_t* out) {
    const TDigest::TDigestImpl& impl = digest.impl();
    std::uint8_t* const start = out;
    std::memcpy(out, kDigestMagic, 4);
    out += 4;
    put<std::uint16_t>(out, kVersion);
    put<std::uint16_t>(out, layout.flags);
    put<std::uint32_t>(out, impl.delta());
    put<std::uint32_t>(out, static_cast<std::uint32_t>(digest.buffer_limit()));
    put<std::uint32_t>(out, static_cast<std::uint32_t>(layout.centroids));
    put<std::uint32_t>(out, static_cast<std::uint32_t>(layout.buffered));
    if (layout.centroids > 0) {
        put<double>(out, impl.total_weight());
        put<double>(out, impl.min());
        put<double>(out, impl.max());
    }
    if (layout.flags & kHasInfinities) {
        put<std::uint64_t>(out, impl.negative_infinities());
        put<std::uint64_t>(out, impl.positive_infinities());
    }
    const std::vector<Centroid>& centroids = impl.centroids();
    if (layout.flags & kWeightsAsU32) {
        out = writeWholeCentroids(centroids.data(), centroids.size(), out);
    } else {
        for (const Centroid& c : centroids) put<double>(out, c.mean);
        for (const Centroid& c : centroids) put<double>(out, c.weight);
    }
    for (double value : digest.input()) put<double>(out, value);
    put<std::uint32_t>(out, checksum(start, static_cast<std::size_t>(out - start)));
    return out;
}

// The invariants of a digest's centroids and counts, in the order they are checked.
void checkCentroids(const DigestState& state) {
    const std::vector<Centroid>& centroids = state.centroids;
    if (centroids.empty()) return;
    if (!isWhole(state.total_weight)) {
        refuse("total weight is whole", "total weight " + show(state.total_weight) +
                                            " is not a whole number of at least 1");
    }
    if (!(std::isfinite(state.min) && std::isfinite(state.max) && state.min <= state.max)) {
        refuse("min <= max", "min " + show(state.min) + " and max " + show(state.max) +
                                 " are not finite with min <= max");
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < centroids.size(); ++i) {
        const Centroid& c = centroids[i];
        const auto which = [i] { return "centroid " + std::to_string(i) + ": "; };
        if (!std::isfinite(c.mean)) refuse("mean is finite", which() + "mean " + show(c.mean) +
                                                                 " is not finite");
        if (!isWhole(c.weight)) {
            refuse("weight is whole", which() + "weight " + show(c.weight) +
                                          " is not a whole number of at least 1");
        }
        if (i > 0 && c.mean < centroids[i - 1].mean) {
            refuse("means non-decreasing", which() + "mean " + show(c.mean) +
                                               " is below the mean before it");
        }
        if (c.mean < state.min || c.mean > state.max) {
            refuse("min <= mean <= max", which() + "mean " + show(c.mean) + " lies outside [min " +
                                             show(state.min) + ", max " + show(state.max) + "]");
        }
        sum = sum + c.weight;
    }
    // Whole weights add up exactly below 2^53; above, each addition may round. The factors
    // are multiplied small ones first: a total near the largest double must not make it inf.
    const double slack = state.total_weight < kExactIntegers
                             ? 0.0
                             : state.total_weight * (static_cast<double>(centroids.size()) *
                                                     std::numeric_limits<double>::epsilon());
    if (!(std::fabs(sum - state.total_weight) <= slack)) {
        refuse("sum of weights == total weight", "the weights add up to " + show(sum) +
                                                     ", not to the total weight " +
                                                     show(state.total_weight));
    }
}

// Reads `count` centroids of u32 weights into `centroid`, and tells whether they pass every
// check of checkCentroids: one pass, without a branch per centroid, for the digests that are
// read most. What it does not pass goes to checkCentroids, which finds and reports the fault.
bool readWholeCentroids(const std::uint8_t* means, const std::uint8_t* weights, std::size_t count,
                        const DigestState& state, Centroid* centroid) {
    if (count == 0) return true;
    std::uint64_t sum = 0;  // of at most 2^32 weights below 2^32: no overflow
    // Non-decreasing from min to max: the first mean at least min, each at least the one
    // before, the last at most max; a NaN fails every comparison.
    bool sound = true;
    std::size_t i = 0;
    const auto readOne = [&](double previous) {
        const double mean = get<double>(means + 8 * i);
        const std::uint32_t weight = get<std::uint32_t>(weights + 4 * i);
        sum += weight;
        sound &= (mean >= previous) & (weight != 0);
        centroid[i] = Centroid{mean, static_cast<double>(weight)};
        ++i;
    };
    readOne(state.min);
#if defined(__SSE2__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Two centroids a step. A u32 becomes its double exactly through the bits of 2^52 + w.
    const __m128i zero = _mm_setzero_si128();
    const __m128i twoTo52Bits = _mm_set1_epi64x(0x4330000000000000);
    const __m128d twoTo52 = _mm_set1_pd(4503599627370496.0);
    const __m128d one = _mm_set1_pd(1.0);
    __m128d passed = _mm_cmpeq_pd(one, one);
    __m128i sums = zero;
    for (; i + 2 <= count; i += 2) {
        const __m128d mean = _mm_loadu_pd(reinterpret_cast<const double*>(means + 8 * i));
        const __m128d before = _mm_loadu_pd(reinterpret_cast<const double*>(means + 8 * i - 8));
        const __m128i weight = _mm_unpacklo_epi32(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(weights + 4 * i)), zero);
        sums = _mm_add_epi64(sums, weight);
        const __m128d asDouble =
            _mm_sub_pd(_mm_castsi128_pd(_mm_or_si128(weight, twoTo52Bits)), twoTo52);
        passed = _mm_and_pd(passed, _mm_cmpge_pd(mean, before));
        passed = _mm_and_pd(passed, _mm_cmpge_pd(asDouble, one));
        _mm_storeu_pd(&centroid[i].mean, _mm_unpacklo_pd(mean, asDouble));
        _mm_storeu_pd(&centroid[i + 1].mean, _mm_unpackhi_pd(mean, asDouble));
    }
    sound &= _mm_movemask_pd(passed) == 3;
    sum += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
           static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
#endif
    while (i < count) readOne(centroid[i - 1].mean);
    // Whole weights below 2^53 add up exactly, so the total is compared as it is.
    const bool extremes = state.min >= -kLargest && state.max <= kLargest && state.min <= state.max;
    return sound && extremes && centroid[count - 1].mean <= state.max &&
           state.total_weight >= 1.0 && state.total_weight < kExactIntegers &&
           static_cast<double>(sum) == state.total_weight;
}

// Reads the digest record at the start of [data, data + size); `used` receives its length.
DigestState readDigest(const std::uint8_t* data, std::size_t size, std::size_t& used,
                       const char* what) {
    if (!startsLike(data, size, kDigestMagic)) {
        refuseMagic(data, size, "a vadar digest", "VDTD", kBankMagic, "a vadar digest bank");
    }
    checkLength(size, 8, what);
    const auto version = get<std::uint16_t>(data + 4);
    checkVersion(version);
    const auto flags = get<std::uint16_t>(data + 6);
    if (flags & ~kKnownFlags) {
        std::ostringstream text;
        text << "unknown flags 0x" << std::hex << std::setw(4) << std::setfill('0')
             << (flags & ~kKnownFlags) << " in a version " << std::dec << version << " digest";
        refuse("flags & ~kKnownFlags == 0", text.str());
    }
    checkLength(size, kHeaderSize + kChecksumSize, what);
    const Layout layout{flags, get<std::uint32_t>(data + 16), get<std::uint32_t>(data + 20)};
    used = layout.size();
    checkLength(size, used, what);
    const std::uint32_t stored = get<std::uint32_t>(data + used - kChecksumSize);
    const std::uint32_t computed = checksum(data, used - kChecksumSize, version);
    if (stored != computed) {
        std::ostringstream text;
        text << "corrupted: checksum 0x" << std::hex << std::setw(8) << std::setfill('0')
             << stored << " does not match the content (0x" << std::setw(8) << computed << ")";
        refuse("checksum matches", text.str());
    }

    DigestState state;
    state.delta = get<std::uint32_t>(data + 8);
    state.buffer_limit = get<std::uint32_t>(data + 12);
    if (state.delta < kSmallestDelta) {
        refuse("delta >= 10", "delta " + std::to_string(state.delta) +
                                  " is below 10, the smallest a digest uses");
    }
    if (state.buffer_limit == 0) {
        refuse("buffer limit >= 1", "buffer limit 0: a digest buffers at least one value");
    }
    if (layout.buffered > state.buffer_limit) {
        refuse("buffered <= buffer limit",
               std::to_string(layout.buffered) + " buffered values exceed the buffer limit " +
                   std::to_string(state.buffer_limit));
    }
    const std::uint8_t* at = data + kHeaderSize;
    state.min = kLargest;
    state.max = -kLargest;
    if (layout.centroids > 0) {
        state.total_weight = get<double>(at);
        state.min = get<double>(at + 8);
        state.max = get<double>(at + 16);
        at += kExtremesSize;
    }
    if (flags & kHasInfinities) {
        state.negative_infinities = get<std::uint64_t>(at);
        state.positive_infinities = get<std::uint64_t>(at + 8);
        at += kInfinitiesSize;
    }
    // Up to some thousand centroids (every digest of delta up to ~2000) are read into scratch
    // memory and copied once: a vector sized up front first fills itself with zeros, which
    // costs as much as the copy. Larger ones are read in place, keeping the scratch small.
    constexpr std::size_t kScratchCentroids = 1024;
    thread_local std::vector<Centroid> scratch(kScratchCentroids);
    const bool inPlace = layout.centroids > kScratchCentroids;
    if (inPlace) state.centroids.resize(layout.centroids);
    Centroid* centroid = inPlace ? state.centroids.data() : scratch.data();
    const std::uint8_t* weights = at + layout.centroids * 8;
    bool sound = false;
    if (flags & kWeightsAsU32) {
        sound = readWholeCentroids(at, weights, layout.centroids, state, centroid);
    } else {
        for (std::size_t i = 0; i < layout.centroids; ++i) {
            centroid[i] = Centroid{get<double>(at + 8 * i), get<double>(weights + 8 * i)};
        }
    }
    if (!inPlace) state.centroids.assign(centroid, centroid + layout.centroids);
    at = weights + layout.centroids * layout.weightSize();
    if (!sound) checkCentroids(state);
    state.buffered.resize(layout.buffered);
    for (std::size_t i = 0; i < layout.buffered; ++i) {
        const double value = get<double>(at + 8 * i);
        if (!std::isfinite(value)) {
            refuse("buffered value is finite", "buffered value " + std::to_string(i) + " is " +
                                                   show(value) + ": buffered values are finite");
        }
        state.buffered[i] = value;
    }
    return state;
}

void checkNothingAfter(std::size_t size, std::size_t used, const char* kind) {
    if (size != used) {
        refuse("size == used", std::to_string(size - used) + " bytes follow the end of the " +
                                   kind + " (" + std::to_string(used) + " bytes)");
    }
}

// The words from `words` on (all of them without AVX2), the last one padded with zero bytes,
// into their lanes; then the lanes and the length into the checksum.
std::uint32_t finishProductChecksum(const std::uint8_t* data, std::size_t size, std::size_t words,
                                    std::uint64_t lanes[4]) {
    std::size_t k = words;
    for (; 8 * k + 8 <= size; ++k) lanes[k % 4] += productTerm(get<std::uint64_t>(data + 8 * k), k);
    if (8 * k < size) {
        const std::size_t missing = 8 * k + 8 - size;  // 1 to 7 bytes short of a word
        std::uint64_t last = 0;
        if (size >= 8) {
            // the word that ends with the bytes, shifted down: no copy through memory, whose
            // narrow store and wide load would stall on each other
            last = get<std::uint64_t>(data + size - 8) >> (8 * missing);
        } else {
            std::uint8_t bytes[8] = {};
            std::memcpy(bytes, data, size);
            last = get<std::uint64_t>(bytes);
        }
        lanes[k % 4] += productTerm(last, k);
    }
    const std::uint64_t hash = mixed(lanes[0] + rotateLeft(lanes[1], 16) +
                                     rotateLeft(lanes[2], 32) + rotateLeft(lanes[3], 48) + size);
    return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

#ifdef VADAR_VECTOR_CHECKSUM
// The first 4 x `blocks` words into the four lanes, a block of four words a step: the lanes'
// products of 32-bit halves are one vector multiply. Returns the words taken.
__attribute__((target("avx2"))) std::size_t addBlocksAvx2(const std::uint8_t* data,
                                                          std::size_t blocks,
                                                          std::uint64_t lanes[4]) {
    __m256i sums = _mm256_setzero_si256();
    constexpr std::uint64_t kFirstKeys[4] = {kWordKey, kWordKey * 2, kWordKey * 3, kWordKey * 4};
    constexpr std::uint64_t kStep[4] = {kWordKey * 4, kWordKey * 4, kWordKey * 4, kWordKey * 4};
    __m256i keys = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kFirstKeys));
    const __m256i step = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kStep));
    // The products and the keyed words add up apart: two short chains instead of one long.
    __m256i words = _mm256_setzero_si256();
    for (std::size_t b = 0; b < blocks; ++b) {
        const __m256i x = _mm256_xor_si256(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + 32 * b)), keys);
        sums = _mm256_add_epi64(sums, _mm256_mul_epu32(x, _mm256_srli_epi64(x, 32)));
        words = _mm256_add_epi64(words, x);
        keys = _mm256_add_epi64(keys, step);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(sums, words));
    return 4 * blocks;
}
#endif

}  // namespace

std::uint32_t checksum(const std::uint8_t* data, std::size_t size, std::uint16_t version) {
    if (version >= 3) return productChecksum(data, size);
    std::uint64_t hash = 0;
    std::size_t i = 0;
    if (version == 1) {
        hash = kHashBasis;
        for (; i + 8 <= size; i += 8) hash = (hash ^ get<std::uint64_t>(data + i)) * kHashPrime;
    } else {
        std::uint64_t lanes[4] = {kHashBasis, kHashBasis + 1, kHashBasis + 2, kHashBasis + 3};
        for (; i + 32 <= size; i += 32) {
            for (std::size_t lane = 0; lane < 4; ++lane) {
                lanes[lane] = (lanes[lane] ^ get<std::uint64_t>(data + i + 8 * lane)) * kHashPrime;
            }
        }
        for (std::size_t lane = 0; i + 8 <= size; i += 8, ++lane) {
            lanes[lane] = (lanes[lane] ^ get<std::uint64_t>(data + i)) * kHashPrime;
        }
        hash = lanes[0];
        for (std::size_t lane = 1; lane < 4; ++lane) hash = (hash ^ lanes[lane]) * kHashPrime;
    }
    for (; i < size; ++i) hash = (hash ^ data[i]) * kHashPrime;
    if (version != 1) hash = mixed(hash);
    return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

std::uint32_t productChecksum(const std::uint8_t* data, std::size_t size) {
    std::uint64_t lanes[4] = {0, 0, 0, 0};
    std::size_t words = 0;
#ifdef VADAR_VECTOR_CHECKSUM
    if (cpu::hasAvx2()) words = addBlocksAvx2(data, size / 32, lanes);
#endif
    return finishProductChecksum(data, size, words, lanes);
}

std::uint32_t scalarProductChecksum(const std::uint8_t* data, std::size_t size) {
    std::uint64_t lanes[4] = {0, 0, 0, 0};
    return finishProductChecksum(data, size, 0, lanes);
}

std::size_t encodedSize(const TDigest& digest) { return layoutOf(digest).size(); }

void encodeInto(const TDigest& digest, std::uint8_t* out) {
    writeDigest(digest, layoutOf(digest), out);
}

std::vector<std::uint8_t> encode(const TDigest& digest) {
    const Layout layout = layoutOf(digest);
    std::vector<std::uint8_t> bytes(layout.size());
    writeDigest(digest, layout, bytes.data());
    return bytes;
}

TDigest decodeDigest(const std::uint8_t* data, std::size_t size) {
    std::size_t used = 0;
    DigestState state = readDigest(data, size, used, "a vadar digest");
    checkNothingAfter(size, used, "digest");
    return TDigest(std::move(state));
}

std::size_t encodedSize(const NTDigest& bank) {
    std::size_t size = kBankHeaderSize;
    for (std::size_t i = 0; i < bank.size(); ++i) size += encodedSize(bank.digest(i));
    return size;
}

void encodeInto(const NTDigest& bank, std::uint8_t* out) {
    std::memcpy(out, kBankMagic, 4);
    out += 4;
    put<std::uint16_t>(out, kVersion);
    put<std::uint16_t>(out, 0);
    put<std::uint32_t>(out, static_cast<std::uint32_t>(bank.size()));
    for (std::size_t i = 0; i < bank.size(); ++i) {
        out = writeDigest(bank.digest(i), layoutOf(bank.digest(i)), out);
    }
}

std::vector<std::uint8_t> encode(const NTDigest& bank) {
    std::vector<std::uint8_t> bytes(encodedSize(bank));
    encodeInto(bank, bytes.data());
    return bytes;
}

NTDigest decodeBank(const std::uint8_t* data, std::size_t size) {
    if (!startsLike(data, size, kBankMagic)) {
        refuseMagic(data, size, "a vadar digest bank", "VDTB", kDigestMagic, "a vadar digest");
    }
    checkLength(size, 8, "a vadar digest bank");
    const auto version = get<std::uint16_t>(data + 4);
    checkVersion(version);
    const auto flags = get<std::uint16_t>(data + 6);
    if (flags != 0) {
        std::ostringstream text;
        text << "unknown flags 0x" << std::hex << std::setw(4) << std::setfill('0') << flags
             << " in a version " << std::dec << version << " digest bank";
        refuse("flags == 0", text.str());
    }
    checkLength(size, kBankHeaderSize, "a vadar digest bank");
    const std::uint32_t count = get<std::uint32_t>(data + 8);
    if (count > kLargestBank) {
        refuse("count <= 2147483647", std::to_string(count) +
                                          " digests: a bank holds at most 2147483647");
    }
    // Every record takes at least a header and a checksum: a count that cannot fit is refused
    // before anything is allocated for it.
    const std::size_t smallest = kHeaderSize + kChecksumSize;
    checkLength(size, kBankHeaderSize + std::size_t{count} * smallest,
                ("a bank of " + std::to_string(count) + " digests").c_str());
    std::vector<TDigest> digests;
    digests.reserve(count);
    std::size_t offset = kBankHeaderSize;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::size_t used = 0;
        const std::string what = "digest " + std::to_string(i) + " of the bank";
        DigestState state = readDigest(data + offset, size - offset, used, what.c_str());
        if (i > 0 && (state.delta != digests[0].impl().delta() ||
                      state.buffer_limit != digests[0].buffer_limit())) {
            refuse("the bank's digests agree",
                   what + " has delta " + std::to_string(state.delta) + " and buffer limit " +
                       std::to_string(state.buffer_limit) + ", digest 0 has " +
                       std::to_string(digests[0].impl().delta()) + " and " +
                       std::to_string(digests[0].buffer_limit()));
        }
        digests.emplace_back(std::move(state));
        offset += used;
    }
    checkNothingAfter(size, offset, "digest bank");
    return NTDigest(std::move(digests));
}

}  // namespace format
}  // namespace vadar
