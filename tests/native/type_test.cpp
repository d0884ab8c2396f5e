/*
 * Checks how an Arrow format string becomes an element type, and how a buffer view over raw memory
 * turns bit patterns into doubles. Tables of cases drive the parameterized tests; a case passes
 * its format through importFromArrow, hands the resulting type to BufferView::bufferViewFromType,
 * and reads elements back with valueDouble. The tests own the buffers, and a view keeps the very
 * pointer it was given, so a buffer has to outlive its view. Refused formats are checked by
 * exception type and message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <vector>

#include "bridge.h"
#include "messages.h"
#include "support.h"
#include "type.h"

namespace vadar {
namespace {

using testing_support::expectFailedCheck;

// Value initialization leaves the other schema fields null or zero, so the format is the only
// input. The schema keeps the pointer and not a copy, so the string must live as long as the
// schema does.
ArrowSchema schemaWithFormat(const char* format) {
    ArrowSchema schema{};
    schema.format = format;
    return schema;
}

struct ElementCase {
    const char* format;
    std::type_index type;
    int size;
    std::type_index view;  // typeid(void) for the one type without a view
};

// Test names must be unique, and formats such as c and C differ only in case. The suffix gives
// c_lower and C_upper, which stay distinct even where case is ignored.
std::string elementCaseName(const ::testing::TestParamInfo<ElementCase>& info) {
    const char c = info.param.format[0];
    return std::string(1, c) + (c >= 'a' && c <= 'z' ? "_lower" : "_upper");
}

// Sizes are in bits, which is why Boolean has 1 and not a byte count. Boolean is also the row
// whose view entry is void.
const ElementCase kElementCases[] = {
    {"b", typeid(Boolean), 1, typeid(void)},
    {"c", typeid(Int8), 8, typeid(Int8BufferView)},
    {"C", typeid(UInt8), 8, typeid(UInt8BufferView)},
    {"s", typeid(Int16), 16, typeid(Int16BufferView)},
    {"S", typeid(UInt16), 16, typeid(UInt16BufferView)},
    {"i", typeid(Int32), 32, typeid(Int32BufferView)},
    {"I", typeid(UInt32), 32, typeid(UInt32BufferView)},
    {"l", typeid(Int64), 64, typeid(Int64BufferView)},
    {"L", typeid(UInt64), 64, typeid(UInt64BufferView)},
    {"e", typeid(Half), 16, typeid(HalfBufferView)},
    {"f", typeid(Float), 32, typeid(FloatBufferView)},
    {"g", typeid(Double), 64, typeid(DoubleBufferView)},
};

// The parameterized tests are registered under the prefix TwelveFormats, so the plain tests
// further down can reuse the name ElementType without mixing fixture classes in one suite.
class ElementType : public ::testing::TestWithParam<ElementCase> {};

TEST_P(ElementType, FormatCharacterChoosesClassAndWidth) {
    const ElementCase& c = GetParam();
    const ArrowSchema schema = schemaWithFormat(c.format);
    const std::unique_ptr<Type> type = importFromArrow(schema);
    ASSERT_NE(type, nullptr);
    // Applied to the dereferenced pointer, typeid gives the dynamic class, so a class derived from
    // the expected one would not pass.
    EXPECT_EQ(std::type_index(typeid(*type)), c.type);
    EXPECT_EQ(type->size(), c.size);
    EXPECT_TRUE(type->is_primitive());

    // No object is shared between two imports of the same schema.
    const std::unique_ptr<Type> again = importFromArrow(schema);
    // The first object is still alive here, so differing addresses prove two objects. Had it been
    // freed, the allocator could have handed out the same address again.
    EXPECT_NE(again.get(), type.get());
    EXPECT_EQ(std::type_index(typeid(*again)), c.type);
}

TEST_P(ElementType, ViewMatchesTheTypeAndBorrowsTheBuffer) {
    const ElementCase& c = GetParam();
    const std::unique_ptr<Type> type = importFromArrow(schemaWithFormat(c.format));
    // Four 64-bit words are 32 bytes, enough for three elements of the widest type (24 bytes) and
    // aligned for it.
    const std::uint64_t buffer[4] = {};
    std::unique_ptr<BufferView> view = BufferView::bufferViewFromType(type.get(), buffer, 3);
    if (c.view == typeid(void)) {
        EXPECT_EQ(view, nullptr);
        return;
    }
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::type_index(typeid(*view)), c.view);
    EXPECT_EQ(view->bit_width_, type->size());
    // Pointer equality shows that the view refers to the caller's memory and made no copy.
    EXPECT_EQ(view->data_, static_cast<const void*>(buffer));
    EXPECT_EQ(view->length_, 3);
    view.reset();  // destroyed through the base class
}

INSTANTIATE_TEST_SUITE_P(TwelveFormats, ElementType, ::testing::ValuesIn(kElementCases),
                         elementCaseName);

TEST(ElementType, OnlyTheFirstCharacterCounts) {
    const std::unique_ptr<Type> type = importFromArrow(schemaWithFormat("L:rest is ignored"));
    EXPECT_EQ(std::type_index(typeid(*type)), std::type_index(typeid(UInt64)));
}

TEST(ElementType, NullFormatIsRefused) {
    const ArrowSchema schema = schemaWithFormat(nullptr);
    expectFailedCheck<std::invalid_argument>([&] { importFromArrow(schema); },
                                             messages::kNullFormat);
}

TEST(ElementType, FormatsOutsideTheTwelveAreRefused) {
    // null, utf8 string, binary, decimal, date, timestamp, struct, list, and the empty format.
    for (const char* format : {"n", "u", "z", "d:10,2", "tdD", "tsu:UTC", "+s", "+l", ""}) {
        SCOPED_TRACE(std::string("format \"") + format + "\"");
        const ArrowSchema schema = schemaWithFormat(format);
        expectFailedCheck<std::invalid_argument>([&] { importFromArrow(schema); },
                                                 messages::kUnsupportedFormat);
    }
}

// Buffer and length are valid, so the null type alone accounts for the null result.
TEST(BufferViewFactory, NoViewWithoutAType) {
    const std::uint64_t word = 0;
    EXPECT_EQ(BufferView::bufferViewFromType(nullptr, &word, 1), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Element reads

// A view of the element type named by `format` over `data`.
std::unique_ptr<BufferView> viewOver(const char* format, const void* data, std::int64_t length) {
    // The type is destroyed when this function returns while the view lives on, so callers rely on
    // the view not needing its type after construction.
    const std::unique_ptr<Type> type = importFromArrow(schemaWithFormat(format));
    return BufferView::bufferViewFromType(type.get(), data, length);
}

struct ReadCase {
    const char* name;
    const char* format;
    std::uint64_t bits;  // the element's bit pattern, in the low bytes
    double expected;
};

// 2 to the power 53: above it, doubles can no longer represent every integer.
constexpr double kTwo53 = 9007199254740992.0;

// The large UInt64 rows pin rounding to nearest, ties to even: 2^53 + 1 lies midway between 2^53
// and 2^53 + 2 and goes down, while 2^53 + 3 goes up to 2^53 + 4. Half subnormals count in steps
// of 2^-24, so 0x03ff is 1023 steps. 0x3555 has exponent 13 - 15 = -2 and fraction 341/1024,
// giving 1.3330078125 / 4 = 0.333251953125.
const ReadCase kReadCases[] = {
    {"Int8AllOnes", "c", 0xff, -1.0},
    {"UInt8AllOnes", "C", 0xff, 255.0},
    {"Int16TopBit", "s", 0x8000, -32768.0},
    {"UInt16TopBit", "S", 0x8000, 32768.0},
    {"Int32Min", "i", 0x80000000u, -2147483648.0},
    {"UInt32AllOnes", "I", 0xffffffffu, 4294967295.0},
    {"Int64Min", "l", 0x8000000000000000u, -9223372036854775808.0},
    {"Int64AllOnes", "l", 0xffffffffffffffffu, -1.0},
    {"UInt64AllOnes", "L", 0xffffffffffffffffu, 18446744073709551616.0},
    {"UInt64TopBit", "L", 0x8000000000000000u, 9223372036854775808.0},
    {"UInt64TwoTo53Plus1", "L", (1ull << 53) + 1, kTwo53},
    {"UInt64TwoTo53Plus3", "L", (1ull << 53) + 3, kTwo53 + 4.0},
    {"HalfOne", "e", 0x3c00, 1.0},
    {"HalfMinusTwo", "e", 0xc000, -2.0},
    {"HalfSmallestSubnormal", "e", 0x0001, 5.9604644775390625e-08},
    {"HalfLargestSubnormal", "e", 0x03ff, 1023.0 * 5.9604644775390625e-08},
    {"HalfSmallestNormal", "e", 0x0400, 6.103515625e-05},
    {"HalfLargestFinite", "e", 0x7bff, 65504.0},
    {"HalfPositiveZero", "e", 0x0000, 0.0},
    {"HalfNegativeZero", "e", 0x8000, -0.0},
    {"HalfInfinity", "e", 0x7c00, std::numeric_limits<double>::infinity()},
    {"HalfNegativeInfinity", "e", 0xfc00, -std::numeric_limits<double>::infinity()},
    {"HalfOneThird", "e", 0x3555, 0.333251953125},
    {"FloatOneTenth", "f", 0x3dcccccd, static_cast<double>(0.1f)},
    {"FloatNegativeZero", "f", 0x80000000u, -0.0},
    {"DoubleOneTenth", "g", 0x3fb999999999999au, 0.1},
};

class ElementRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ElementRead, PatternReadsAsItsExactValue) {
    const ReadCase& c = GetParam();
    // Two elements; the pattern is the second, so the element size decides where it is read.
    std::uint64_t words[2] = {0, 0};
    // The view is made before the pattern is written because its bit width tells where the second
    // element starts. It borrows the words, so it sees the later write.
    const std::unique_ptr<BufferView> probe = viewOver(c.format, words, 2);
    ASSERT_NE(probe, nullptr);
    const std::size_t bytes = static_cast<std::size_t>(probe->bit_width_ / 8);
    // Copying the first bytes of the 64-bit pattern takes its low bytes only on a little-endian
    // host. For Int16TopBit, bytes is 2, so 00 80 lands at offset 2.
    std::memcpy(reinterpret_cast<unsigned char*>(words) + bytes, &c.bits, bytes);

    const double value = probe->valueDouble(1);
    EXPECT_EQ(value, c.expected);
    // Negative and positive zero compare equal, so only the sign bit tells them apart.
    EXPECT_EQ(std::signbit(value), std::signbit(c.expected));
    // Element 0 was left zero; a read at the wrong offset or width could pick up part of the
    // pattern.
    EXPECT_EQ(probe->valueDouble(0), 0.0);
}

INSTANTIATE_TEST_SUITE_P(EdgePatterns, ElementRead, ::testing::ValuesIn(kReadCases),
                         [](const ::testing::TestParamInfo<ReadCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(ElementRead, HalfNaNPatternReadsAsNaN) {
    // NaN never equals itself, so these patterns cannot sit in the table above. Each has all
    // exponent bits set and a nonzero fraction; 0x7c01 has just the lowest fraction bit, one step
    // from infinity.
    for (const std::uint16_t bits : {std::uint16_t{0x7e00}, std::uint16_t{0x7c01},
                                     std::uint16_t{0xfe00}}) {
        const std::unique_ptr<BufferView> view = viewOver("e", &bits, 1);
        EXPECT_TRUE(std::isnan(view->valueDouble(0))) << std::hex << bits;
    }
}

TEST(ElementRead, SinglePrecisionTenthIsNotTheDoubleTenth) {
    const float tenth = 0.1f;
    const std::unique_ptr<BufferView> view = viewOver("f", &tenth, 1);
    // Widening a float is exact, so the rounding error of the single-precision value stays visible
    // in the double.
    EXPECT_EQ(view->valueDouble(0), 0.100000001490116119384765625);
    EXPECT_NE(view->valueDouble(0), 0.1);
}

// Every view reads 1, 2, 3, 4 from a buffer of its own element type at the right stride.
struct StrideCase {
    const char* format;
    std::vector<std::uint8_t> bytes;
};

class ElementStride : public ::testing::TestWithParam<StrideCase> {};

template <typename Element>
std::vector<std::uint8_t> bytesOf(std::vector<Element> values) {
    std::vector<std::uint8_t> bytes(values.size() * sizeof(Element));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

TEST_P(ElementStride, ReadsEveryElementInOrder) {
    const StrideCase& c = GetParam();
    // Storage in 64-bit words is aligned for every element type used here. The size rounds up:
    // four Int8 values take one word, four doubles take four.
    std::vector<std::uint64_t> aligned((c.bytes.size() + 7) / 8);
    std::memcpy(aligned.data(), c.bytes.data(), c.bytes.size());
    const std::unique_ptr<BufferView> view = viewOver(c.format, aligned.data(), 4);
    ASSERT_NE(view, nullptr);
    for (std::int64_t i = 0; i < 4; ++i) {
        EXPECT_EQ(view->valueDouble(i), static_cast<double>(i + 1)) << "element " << i;
    }
}

// Boolean is absent because it has no view. The half values are written as bit patterns for 1, 2,
// 3 and 4, since standard C++ before C++23 has no type for them; 0x4200, for example, is 1.5 times
// 2.
INSTANTIATE_TEST_SUITE_P(
    ElevenViews, ElementStride,
    ::testing::Values(StrideCase{"c", bytesOf<std::int8_t>({1, 2, 3, 4})},
                      StrideCase{"C", bytesOf<std::uint8_t>({1, 2, 3, 4})},
                      StrideCase{"s", bytesOf<std::int16_t>({1, 2, 3, 4})},
                      StrideCase{"S", bytesOf<std::uint16_t>({1, 2, 3, 4})},
                      StrideCase{"i", bytesOf<std::int32_t>({1, 2, 3, 4})},
                      StrideCase{"I", bytesOf<std::uint32_t>({1, 2, 3, 4})},
                      StrideCase{"l", bytesOf<std::int64_t>({1, 2, 3, 4})},
                      StrideCase{"L", bytesOf<std::uint64_t>({1, 2, 3, 4})},
                      StrideCase{"e", bytesOf<std::uint16_t>({0x3c00, 0x4000, 0x4200, 0x4400})},
                      StrideCase{"f", bytesOf<float>({1, 2, 3, 4})},
                      StrideCase{"g", bytesOf<double>({1, 2, 3, 4})}),
    [](const ::testing::TestParamInfo<StrideCase>& info) {
        const char c = info.param.format[0];
        return std::string(1, c) + (c >= 'a' && c <= 'z' ? "_lower" : "_upper");
    });

}  // namespace
}  // namespace vadar
