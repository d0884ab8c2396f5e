// The text of every check the kernels make: the condition and the message of its two report
// lines. Kernels, native tests, fuzzers and tools take them from here, so a reworded message
// changes in one place; the Python tests keep their own copy in tests/reports.py, which
// checks these from the outside.
#pragma once

#include <stdexcept>

#include "kov.h"

namespace vadar {

struct CheckText {
    const char* condition;
    const char* message;
};

// check() with both report lines taken from one CheckText.
template <typename Exception = std::invalid_argument>
inline void check(bool condition, const CheckText& text) {
    check<Exception>(condition, text.condition, text.message);
}

namespace messages {

// Import of an array and its schema (bridge.cpp).
inline constexpr CheckText kSchemaAddress{"arrowSchemaPtr != 0",
                                          "arrowSchema address must not be zero."};
inline constexpr CheckText kArrayAddress{"arrowArrayPtr != 0",
                                         "arrowArray address must not be zero."};
inline constexpr CheckText kSchemaReleased{"arrowSchema->release != nullptr",
                                           "arrowSchema was released."};
inline constexpr CheckText kArrayReleased{"arrowArray->release != nullptr",
                                          "arrowArray was released."};
inline constexpr CheckText kOffset{"arrowArray->offset == 0",
                                   "Offsets are not supported during arrow conversion yet."};
inline constexpr CheckText kLength{"arrowArray->length > 0",
                                   "Array length needs to be non-negative."};
inline constexpr CheckText kNullFormat{"format != nullptr", "format must not be null"};
inline constexpr CheckText kUnsupportedFormat{
    "type != nullptr", "Unsupported Arrow format: a primitive numeric type is expected."};
inline constexpr CheckText kNulls{"arrowArray->null_count == 0",
                                  "kov kernels cannot handle nulls yet."};
inline constexpr CheckText kBufferCount{"arrowArray->n_buffers == 2",
                                        "Primitive types expect two buffers as input."};
inline constexpr CheckText kBuffersTable{"arrowArray->buffers != nullptr",
                                         "Primitive arrays need a buffers table."};
inline constexpr CheckText kDataBuffer{"arrowArray->buffers[1] != nullptr",
                                       "Primitive arrays need a data buffer."};

// The digest (tdigest.cpp). The three walk checks share one message and tell apart by their
// condition only.
inline constexpr const char* kDigestFail = "tdigest fail";
inline constexpr CheckText kQuantileWalk{"ci< td.size()", kDigestFail};
inline constexpr CheckText kWeightsAddUp{"weight_sum == total_weight_", kDigestFail};
inline constexpr CheckText kEndCentroidWeight{"c->weight > 2", kDigestFail};
inline constexpr CheckText kBooleanArray{
    "view != nullptr", "Boolean arrays cannot be added to a digest; a numeric type is expected."};

// The digest bank (tdigest.cpp).
inline constexpr CheckText kDigestCount{"count <= 2147483647",
                                        "The number of digests must be between 0 and 2147483647."};
inline constexpr CheckText kDigestIndex{"index < tdigests_.size()",
                                        "index is out of range for the digest bank."};
inline constexpr CheckText kBatchListsDiffer{
    "arrowArrayPtrs.size() == arrowSchemaPtrs.size()",
    "arrowArrayPtrs and arrowSchemaPtrs must be the same size"};
inline constexpr CheckText kBatchBankDiffers{"arrowArrayPtrs.size() == tdigests_.size()",
                                             "arrowArrayPtrs and tdigests_ must be the same size"};

// The event tuple search (cep.cpp); its source schema is also checked with kSchemaAddress,
// kNullFormat and kSchemaReleased before the import.
inline constexpr CheckText kNoSource{"arrowArrayPtrs.size() > 0",
                                     "A source array address is required."};
inline constexpr CheckText kSchemaPerArray{"arrowSchemaPtrs.size() >= arrowArrayPtrs.size()",
                                           "Every array address needs a schema address."};
inline constexpr CheckText kNoBound{"tuple_size_ >= 2", "The pattern needs at least one bound."};
inline constexpr CheckText kConditionPerStep{
    "arrowArrayPtrs.size() - 1 >= tuple_size_",
    "Every step of the pattern needs a condition array."};
inline constexpr CheckText kSourceFormat{"format[0] == 'L'", "format must be uint64_t"};
inline constexpr CheckText kConditionFormat{"conditionFormat[0] == 'L'",
                                            "condition arrays must be uint64_t"};
inline constexpr CheckText kEmptyCondition{"conditions[i].size() > 0",
                                           "condition is empty, should not happen"};
inline constexpr CheckText kConditionPositions{
    "conditions[i][j] < source length",
    "condition positions must be below the length of the source array"};

}  // namespace messages
}  // namespace vadar
