/*
 * Turns raw Arrow element data into something the digests can read as doubles. One function picks
 * the typed view for an element type and hands it the data pointer and length unchecked; the other
 * decodes the half-precision bits that the half view reads.
 */
#include "type.h"

#include <cmath>
#include <limits>

namespace vadar {

double halfToDouble(std::uint16_t bits) {
    const bool negative = (bits & 0x8000u) != 0;
    const int exponent = (bits >> 10) & 0x1f;
    const int fraction = bits & 0x3ff;
    double magnitude;
    if (exponent == 0) {
        magnitude = std::ldexp(static_cast<double>(fraction), -24);
    } else if (exponent == 31) {
        magnitude = fraction == 0 ? std::numeric_limits<double>::infinity()
                                  : std::numeric_limits<double>::quiet_NaN();
    } else {
        // Restores the implicit leading bit as 1024, so the ten fraction bits count as whole
        // units: 0x3e00 has exponent 15 and fraction 512, giving 1536 * 2^-10 = 1.5.
        magnitude = std::ldexp(static_cast<double>(1024 + fraction), exponent - 25);
    }
    // Negating last keeps the sign of zero: 0x8000 becomes -0.0.
    return negative ? -magnitude : magnitude;
}

std::unique_ptr<BufferView> BufferView::bufferViewFromType(const Type* type, const void* data,
                                                           std::int64_t length) {
    if (type == nullptr) return nullptr;
    // The class decides, not the width: UInt16 and Half are both 16 bits wide but need different
    // conversions.
    if (dynamic_cast<const UInt8*>(type)) return std::make_unique<UInt8BufferView>(data, length);
    if (dynamic_cast<const UInt16*>(type)) return std::make_unique<UInt16BufferView>(data, length);
    if (dynamic_cast<const UInt32*>(type)) return std::make_unique<UInt32BufferView>(data, length);
    if (dynamic_cast<const UInt64*>(type)) return std::make_unique<UInt64BufferView>(data, length);
    if (dynamic_cast<const Int8*>(type)) return std::make_unique<Int8BufferView>(data, length);
    if (dynamic_cast<const Int16*>(type)) return std::make_unique<Int16BufferView>(data, length);
    if (dynamic_cast<const Int32*>(type)) return std::make_unique<Int32BufferView>(data, length);
    if (dynamic_cast<const Int64*>(type)) return std::make_unique<Int64BufferView>(data, length);
    if (dynamic_cast<const Half*>(type)) return std::make_unique<HalfBufferView>(data, length);
    if (dynamic_cast<const Float*>(type)) return std::make_unique<FloatBufferView>(data, length);
    if (dynamic_cast<const Double*>(type)) return std::make_unique<DoubleBufferView>(data, length);
    return nullptr;
}

}  // namespace vadar
