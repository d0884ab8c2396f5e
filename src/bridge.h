// Import of Arrow arrays handed over by address through the Arrow C Data Interface, and their
// release once a kernel is done with them.
#pragma once

#include <cstdint>
#include <memory>

#include "type.h"

#ifndef ARROW_C_DATA_INTERFACE
#define ARROW_C_DATA_INTERFACE

#define ARROW_FLAG_DICTIONARY_ORDERED 1
#define ARROW_FLAG_NULLABLE 2
#define ARROW_FLAG_MAP_KEYS_SORTED 4

struct ArrowSchema {
    const char* format;
    const char* name;
    const char* metadata;
    int64_t flags;
    int64_t n_children;
    struct ArrowSchema** children;
    struct ArrowSchema* dictionary;
    void (*release)(struct ArrowSchema*);
    void* private_data;
};

struct ArrowArray {
    int64_t length;
    int64_t null_count;
    int64_t offset;
    int64_t n_buffers;
    int64_t n_children;
    const void** buffers;
    struct ArrowArray** children;
    struct ArrowArray* dictionary;
    void (*release)(struct ArrowArray*);
    void* private_data;
};

#endif  // ARROW_C_DATA_INTERFACE

namespace vadar {

// The element type named by the first character of the schema's format.
std::unique_ptr<Type> importFromArrow(const ArrowSchema& schema);

// Tests the two records and returns a view over the array's data buffer, or none for a
// Boolean array. The records stay the caller's and are left exactly as they were.
std::unique_ptr<BufferView> bufferFromArrow(std::uint64_t arrowArrayPtr,
                                            std::uint64_t arrowSchemaPtr);

// Hands the array and its schema back to the producer through their own release callbacks,
// array first. Children and dictionaries are the producer's to release, never ours.
void releaseArrow(std::uint64_t arrowArrayPtr, std::uint64_t arrowSchemaPtr);

}  // namespace vadar
