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

// The version this build writes, and the newest it reads. Version 1 differs only in its
// checksum, and is still read.
constexpr std::uint16_t kVersion = 2;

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

// The checksum that closes a digest's bytes in a format version (docs/format.md): version 2
// hashes the little-endian 64-bit words in four interleaved lanes, so that the multiplications
// overlap; version 1 in one chain.
std::uint32_t checksum(const std::uint8_t* data, std::size_t size,
                       std::uint16_t version = kVersion);

}  // namespace format
}  // namespace vadar
