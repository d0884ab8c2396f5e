// Element types of primitive Arrow arrays and typed read-only views over their data buffers.
#pragma once

#include <cstdint>
#include <memory>

namespace vadar {

class Type {
public:
    virtual ~Type() = default;
    // Width of one element in bits.
    virtual int size() const = 0;
    virtual bool is_primitive() const = 0;
};

#define VADAR_ELEMENT_TYPE(Name, Bits)                      \
    class Name final : public Type {                        \
    public:                                                 \
        int size() const override { return Bits; }          \
        bool is_primitive() const override { return true; } \
    };

VADAR_ELEMENT_TYPE(Boolean, 1)
VADAR_ELEMENT_TYPE(Int8, 8)
VADAR_ELEMENT_TYPE(UInt8, 8)
VADAR_ELEMENT_TYPE(Int16, 16)
VADAR_ELEMENT_TYPE(UInt16, 16)
VADAR_ELEMENT_TYPE(Int32, 32)
VADAR_ELEMENT_TYPE(UInt32, 32)
VADAR_ELEMENT_TYPE(Int64, 64)
VADAR_ELEMENT_TYPE(UInt64, 64)
VADAR_ELEMENT_TYPE(Half, 16)
VADAR_ELEMENT_TYPE(Float, 32)
VADAR_ELEMENT_TYPE(Double, 64)

#undef VADAR_ELEMENT_TYPE

// Exact value of an IEEE 754 half-precision number given by its 16 bits.
double halfToDouble(std::uint16_t bits);

// A view borrows the producer's data buffer; it never owns or frees it.
class BufferView {
public:
    BufferView(const void* data, std::int64_t length, std::int64_t bitWidth)
        : data_(data), length_(length), bit_width_(bitWidth) {}
    virtual ~BufferView() = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;

    // No bounds test: callers keep 0 <= index < length_.
    virtual double valueDouble(std::int64_t index) const = 0;

    // Makes the view that matches the concrete class of `type`; none for a missing type or a
    // Boolean, which has no view.
    static std::unique_ptr<BufferView> bufferViewFromType(const Type* type, const void* data,
                                                          std::int64_t length);

    const void* data_;
    std::int64_t length_;
    std::int64_t bit_width_;
};

// One view class per readable element type. `Element` is the stored element; `read` turns it
// into the double the digests see.
template <typename Element, double (*read)(Element)>
class TypedBufferView final : public BufferView {
public:
    using element_type = Element;
    TypedBufferView(const void* data, std::int64_t length)
        : BufferView(data, length, 8 * static_cast<std::int64_t>(sizeof(Element))) {}

    double valueDouble(std::int64_t index) const override { return read(elements()[index]); }
    const Element* elements() const { return static_cast<const Element*>(data_); }
    static double convert(Element element) { return read(element); }
};

template <typename Integer>
inline double integerToDouble(Integer value) {
    return static_cast<double>(value);
}
inline double floatToDouble(float value) { return static_cast<double>(value); }
inline double doubleToDouble(double value) { return value; }
inline double halfBitsToDouble(std::uint16_t bits) { return halfToDouble(bits); }

using UInt8BufferView = TypedBufferView<std::uint8_t, integerToDouble<std::uint8_t>>;
using UInt16BufferView = TypedBufferView<std::uint16_t, integerToDouble<std::uint16_t>>;
using UInt32BufferView = TypedBufferView<std::uint32_t, integerToDouble<std::uint32_t>>;
using UInt64BufferView = TypedBufferView<std::uint64_t, integerToDouble<std::uint64_t>>;
using Int8BufferView = TypedBufferView<std::int8_t, integerToDouble<std::int8_t>>;
using Int16BufferView = TypedBufferView<std::int16_t, integerToDouble<std::int16_t>>;
using Int32BufferView = TypedBufferView<std::int32_t, integerToDouble<std::int32_t>>;
using Int64BufferView = TypedBufferView<std::int64_t, integerToDouble<std::int64_t>>;
using HalfBufferView = TypedBufferView<std::uint16_t, halfBitsToDouble>;
using FloatBufferView = TypedBufferView<float, floatToDouble>;
using DoubleBufferView = TypedBufferView<double, doubleToDouble>;

// Calls `visit(view)` with the view cast to its concrete class, so a loop over the elements
// runs without a virtual call per element.
template <typename Visitor>
void visitTypedView(const BufferView& view, Visitor&& visit) {
    if (auto* v = dynamic_cast<const DoubleBufferView*>(&view)) return visit(*v);
    if (auto* v = dynamic_cast<const FloatBufferView*>(&view)) return visit(*v);
    if (auto* v = dynamic_cast<const Int64BufferView*>(&view)) return visit(*v);
    if (auto* v = dynamic_cast<const UInt64BufferView*>(&view)) return visit(*v);
    if (auto* v = dynamic_cast<const Int32BufferView*>(&view)) return visit(*v);
    if (auto* v = dynamic_cast<const UInt32BufferView*>(&view)) return visit(*v);
    if (auto* v = dynamic_cast<const Int16BufferView*>(&view)) return visit(*v);
    if (auto* v = dynamic_cast<const UInt16BufferView*>(&view)) return visit(*v);
    if (auto* v = dynamic_cast<const Int8BufferView*>(&view)) return visit(*v);
    if (auto* v = dynamic_cast<const UInt8BufferView*>(&view)) return visit(*v);
    if (auto* v = dynamic_cast<const HalfBufferView*>(&view)) return visit(*v);
    // A view class outside this list still reads correctly, one virtual call at a time.
    return visit(view);
}

}  // namespace vadar
