// The byte form of a digest and of a bank of digests (docs/format.md): little-endian,
// versioned, closed by a checksum, and checked in full on the way in. Reading a digest back
// gives one that answers every later call bit for bit as the one that was written, its
// unmerged buffer included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tdigest.h"

namespace vadar {
namespace format {

// The version this build writes, and the newest it reads. Versions 1 and 2 differ only in
// their checksums, and are still read.
constexpr std::uint16_t kVersion = 3;

// Bytes of one digest, and of a bank. Writing reads the digest as it is: the buffer is written
// as buffered, not merged, so the digest is left exactly as it was. Throws std::length_error
// for a digest of more than 2^32 - 1 centroids, which the form cannot count.
std::size_t encodedSize(const TDigest& digest);
void encodeInto(const TDigest& digest, std::uint8_t* out);  // writes encodedSize(digest) bytes
std::vector<std::uint8_t> encode(const TDigest& digest);
std::size_t encodedSize(const NTDigest& bank);
void encodeInto(const NTDigest& bank, std::uint8_t* out);
std::vector<std::uint8_t> encode(const NTDigest& bank);

// The digest (or bank) that `size` bytes at `data` hold. Refuses, with std::invalid_argument
// whose message says what is wrong (and the two report lines on standard error), bytes that
// are truncated, longer than the digest, of another kind, of another or a future version,
// whose checksum does not match, or whose fields break a digest's invariants; nothing is built
// then.
TDigest decodeDigest(const std::uint8_t* data, std::size_t size);
NTDigest decodeBank(const std::uint8_t* data, std::size_t size);

// The checksum that closes a digest's bytes in a format version (docs/format.md). Version 3
// sums products of the halves of keyed 64-bit words in four lanes, four words to one vector
// multiply where the processor has AVX2; version 2 hashed the words in four interleaved
// multiply chains, version 1 in one.
std::uint32_t checksum(const std::uint8_t* data, std::size_t size,
                       std::uint16_t version = kVersion);
// Version 3's checksum, and the same without vector instructions (for the tests).
std::uint32_t productChecksum(const std::uint8_t* data, std::size_t size);
std::uint32_t scalarProductChecksum(const std::uint8_t* data, std::size_t size);

}  // namespace format
}  // namespace vadar
