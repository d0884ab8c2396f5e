/*
 * Turns a pair of Arrow record addresses into a typed view of the array's data, and later gives
 * the records back to their producer. bufferFromArrow tests everything it relies on before
 * building the view, which points into the producer's buffer, so releaseArrow must come only after
 * the last use of the view.
 */
#include "bridge.h"

#include "messages.h"

namespace vadar {

namespace {

// A letter not listed gives null, as does the terminator of an empty format; importFromArrow turns
// that null into an error.
std::unique_ptr<Type> typeFromFormatCharacter(char format) {
    switch (format) {
        case 'b': return std::make_unique<Boolean>();
        case 'c': return std::make_unique<Int8>();
        case 'C': return std::make_unique<UInt8>();
        case 's': return std::make_unique<Int16>();
        case 'S': return std::make_unique<UInt16>();
        case 'i': return std::make_unique<Int32>();
        case 'I': return std::make_unique<UInt32>();
        case 'l': return std::make_unique<Int64>();
        case 'L': return std::make_unique<UInt64>();
        case 'e': return std::make_unique<Half>();
        case 'f': return std::make_unique<Float>();
        case 'g': return std::make_unique<Double>();
        default: return nullptr;
    }
}

// A zero address would be dereferenced at once; it is refused before anything is read.
void checkAddresses(std::uint64_t arrowArrayPtr, std::uint64_t arrowSchemaPtr) {
    check(arrowSchemaPtr != 0, messages::kSchemaAddress);
    check(arrowArrayPtr != 0, messages::kArrayAddress);
}

}  // namespace

std::unique_ptr<Type> importFromArrow(const ArrowSchema& schema) {
    const char* format = schema.format;
    check(format != nullptr, messages::kNullFormat);
    std::unique_ptr<Type> type = typeFromFormatCharacter(format[0]);
    check(type != nullptr, messages::kUnsupportedFormat);
    return type;
}

std::unique_ptr<BufferView> bufferFromArrow(std::uint64_t arrowArrayPtr,
                                            std::uint64_t arrowSchemaPtr) {
    checkAddresses(arrowArrayPtr, arrowSchemaPtr);
    const auto* arrowArray = reinterpret_cast<const ArrowArray*>(arrowArrayPtr);
    const auto* arrowSchema = reinterpret_cast<const ArrowSchema*>(arrowSchemaPtr);

    // Both release tests come before the format is read, since a producer may free that string on
    // release.
    check(arrowSchema->release != nullptr, messages::kSchemaReleased);
    check(arrowArray->release != nullptr, messages::kArrayReleased);
    check(arrowArray->offset == 0, messages::kOffset);
    check(arrowArray->length > 0, messages::kLength);
    const std::unique_ptr<Type> type = importFromArrow(*arrowSchema);
    // A count of -1, Arrow's mark for nulls not yet counted, is refused too.
    check(arrowArray->null_count == 0, messages::kNulls);
    check(arrowArray->n_buffers == 2, messages::kBufferCount);
    // A record without its buffer table or data buffer would be read through a null pointer.
    check(arrowArray->buffers != nullptr, messages::kBuffersTable);
    // Only the data buffer is tested: buffers[0] is the validity bitmap, which Arrow lets be null
    // when there are no nulls.
    check(arrowArray->buffers[1] != nullptr, messages::kDataBuffer);
    return BufferView::bufferViewFromType(type.get(), arrowArray->buffers[1], arrowArray->length);
}

void releaseArrow(std::uint64_t arrowArrayPtr, std::uint64_t arrowSchemaPtr) {
    auto* arrowArray = reinterpret_cast<ArrowArray*>(arrowArrayPtr);
    auto* arrowSchema = reinterpret_cast<ArrowSchema*>(arrowSchemaPtr);
    if (arrowArray->release != nullptr) {
        arrowArray->release(arrowArray);
        // Clearing the callback makes a repeated call on the same records skip them, so nothing is
        // released twice.
        arrowArray->release = nullptr;
    }
    if (arrowSchema->release != nullptr) {
        arrowSchema->release(arrowSchema);
        arrowSchema->release = nullptr;
    }
}

}  // namespace vadar
