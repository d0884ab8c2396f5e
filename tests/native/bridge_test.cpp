/*
 * Runs bufferFromArrow and releaseArrow on hand-made array and schema records and checks what they
 * return, refuse or change. The refusal suites share one body: a case spoils a valid pair, and
 * expectReport then demands the exact refusal and finds the records as the case left them. The
 * other tests cover zero addresses, views that share the caller's buffer, a format that yields no
 * view, and the order of the release callbacks. Throughout, `releases` lists the callbacks that
 * have run, so an empty list means the caller still owns live records.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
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
using testing_support::HandMadeArrow;
using testing_support::RecordSnapshot;

using Strings = std::vector<std::string>;

// Three values give the records length 3, so index 2 is the last one and reads as 30.0 through a
// view.
const std::vector<std::uint64_t> kValues = {10, 20, 30};

// The import refuses `records` with exactly this report and ValueError's exception, and the
// records are afterwards exactly as they were given, no callback having run.
void expectReport(const HandMadeArrow& records, const CheckText& refusal) {
    // The snapshot is taken after the case has spoiled the records and before the import, so it
    // compares against the spoiled state, not the valid one.
    const RecordSnapshot before(records);
    expectFailedCheck<std::invalid_argument>(
        [&] { bufferFromArrow(records.arrayAddress(), records.schemaAddress()); }, refusal);
    EXPECT_TRUE(before.matches(records)) << "the refused records were changed";
    EXPECT_EQ(records.releases, Strings{});
}

struct RefusalCase {
    const char* name;
    // Edits a freshly built valid pair in place, before any snapshot of it is taken.
    std::function<void(HandMadeArrow&)> breakRecords;
    CheckText refusal;
};

// Each case builds its own records in the test body, so an edit made by one case can't reach the
// next.
class ImportRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ImportRefusal, ReportsTheFirstFailingTest) {
    // The same format and values import successfully in the UInt64 test below, so a refusal here
    // comes from the case's edit alone.
    HandMadeArrow records("L", kValues);
    GetParam().breakRecords(records);
    expectReport(records, GetParam().refusal);
}

// Each case spoils a single field, so the report can have one cause only. Length 0 and length -1
// share a message, as do null counts 1 and -1: a count marked as not computed is refused just like
// real nulls. The last argument turns the case's name into the test's suffix, so names must be
// unique within a suite and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    SevenTests, ImportRefusal,
    ::testing::Values(
        RefusalCase{"SchemaReleased", [](HandMadeArrow& r) { r.schema.release = nullptr; },
                    messages::kSchemaReleased},
        RefusalCase{"ArrayReleased", [](HandMadeArrow& r) { r.array.release = nullptr; },
                    messages::kArrayReleased},
        RefusalCase{"Offset", [](HandMadeArrow& r) { r.array.offset = 1; },
                    messages::kOffset},
        RefusalCase{"LengthZero", [](HandMadeArrow& r) { r.array.length = 0; },
                    messages::kLength},
        RefusalCase{"LengthNegative", [](HandMadeArrow& r) { r.array.length = -1; },
                    messages::kLength},
        RefusalCase{"NullFormat", [](HandMadeArrow& r) { r.schema.format = nullptr; },
                    messages::kNullFormat},
        RefusalCase{"Nulls", [](HandMadeArrow& r) { r.array.null_count = 1; },
                    messages::kNulls},
        RefusalCase{"NullCountNotComputed", [](HandMadeArrow& r) { r.array.null_count = -1; },
                    messages::kNulls},
        RefusalCase{"OneBuffer", [](HandMadeArrow& r) { r.array.n_buffers = 1; },
                    messages::kBufferCount},
        RefusalCase{"ThreeBuffers", [](HandMadeArrow& r) { r.array.n_buffers = 3; },
                    messages::kBufferCount}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// When several tests fail, the earliest in the order above is the one reported.
INSTANTIATE_TEST_SUITE_P(
    Precedence, ImportRefusal,
    ::testing::Values(
        RefusalCase{"BothReleased",
                    [](HandMadeArrow& r) {
                        // The array is spoiled first, yet the schema's message is expected: the
                        // import's own order of tests decides, not the order of the edits.
                        r.array.release = nullptr;
                        r.schema.release = nullptr;
                    },
                    messages::kSchemaReleased},
        RefusalCase{"ArrayReleasedWithEverythingElseWrong",
                    [](HandMadeArrow& r) {
                        // Every field tested later is spoiled too, so this message can appear only
                        // if the array's release is looked at before offset, length, format, null
                        // count and buffer count.
                        r.array.release = nullptr;
                        r.array.offset = 2;
                        r.array.length = 0;
                        r.schema.format = nullptr;
                        r.array.null_count = 3;
                        r.array.n_buffers = 0;
                    },
                    messages::kArrayReleased},
        RefusalCase{"OffsetBeforeLength",
                    [](HandMadeArrow& r) {
                        r.array.length = 0;
                        r.array.offset = 1;
                    },
                    messages::kOffset},
        RefusalCase{"LengthBeforeFormat",
                    [](HandMadeArrow& r) {
                        r.array.length = -5;
                        r.schema.format = nullptr;
                    },
                    messages::kLength},
        RefusalCase{"FormatBeforeNulls",
                    [](HandMadeArrow& r) {
                        r.array.null_count = 1;
                        r.schema.format = nullptr;
                    },
                    messages::kNullFormat},
        RefusalCase{"UnsupportedFormatBeforeNulls",
                    [](HandMadeArrow& r) {
                        // The format "u" is readable but not accepted here. Its refusal has to
                        // come ahead of the null count, so both format tests, null and
                        // unsupported, precede the one for nulls.
                        r.array.null_count = 1;
                        r.schema.format = "u";
                    },
                    messages::kUnsupportedFormat},
        RefusalCase{"NullsBeforeBuffers",
                    [](HandMadeArrow& r) {
                        r.array.null_count = 1;
                        r.array.n_buffers = 3;
                    },
                    messages::kNulls}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// Refusals of our own: records that would otherwise be read through a null pointer.
INSTANTIATE_TEST_SUITE_P(
    NullPointers, ImportRefusal,
    ::testing::Values(
        RefusalCase{"NoBufferTable", [](HandMadeArrow& r) { r.array.buffers = nullptr; },
                    messages::kBuffersTable},
        RefusalCase{"NoDataBuffer",
                    [](HandMadeArrow& r) {
                        // Static, because the record keeps a pointer to this table after the
                        // lambda has returned; a local table would be gone by the time the import
                        // reads it. It has two entries so that the buffer count of 2 still holds
                        // and only the data pointer is missing.
                        static const void* noData[2] = {nullptr, nullptr};
                        r.array.buffers = noData;
                    },
                    messages::kDataBuffer},
        RefusalCase{"BufferCountBeforeBufferTable",
                    [](HandMadeArrow& r) {
                        // With no table and a count of 1 both tests would fail. The count is
                        // reported, so it is checked before the table pointer.
                        r.array.buffers = nullptr;
                        r.array.n_buffers = 1;
                    },
                    messages::kBufferCount}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST(ImportAddresses, ZeroAddressesAreRefusedBeforeAnythingIsRead) {
    HandMadeArrow records("L", kValues);
    expectFailedCheck<std::invalid_argument>(
        [&] { bufferFromArrow(records.arrayAddress(), 0); }, messages::kSchemaAddress);
    expectFailedCheck<std::invalid_argument>(
        [&] { bufferFromArrow(0, records.schemaAddress()); }, messages::kArrayAddress);
    // With both addresses zero the schema's message wins, matching the release tests, where the
    // schema also comes first.
    expectFailedCheck<std::invalid_argument>([&] { bufferFromArrow(0, 0); },
                                             messages::kSchemaAddress);
    EXPECT_EQ(records.releases, Strings{});
}

TEST(Import, UInt64ArrayYieldsAViewOverItsDataBuffer) {
    HandMadeArrow records("L", kValues);
    const RecordSnapshot before(records);
    ::testing::internal::CaptureStderr();
    // The import runs between the start and the end of the stderr capture, so the next check
    // proves that a successful import prints nothing.
    const std::unique_ptr<BufferView> view =
        bufferFromArrow(records.arrayAddress(), records.schemaAddress());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Must stop the test on null: the typeid below dereferences the pointer and would throw
    // std::bad_typeid.
    ASSERT_NE(view, nullptr);
    // typeid of the dereferenced pointer names the object's dynamic type, so this checks which
    // class was chosen for format "L", not the declared BufferView.
    EXPECT_EQ(std::type_index(typeid(*view)), std::type_index(typeid(UInt64BufferView)));
    EXPECT_EQ(view->length_, 3);
    // Equal pointers show that the values were not copied. The view reads the record's own buffer,
    // which must therefore outlive it.
    EXPECT_EQ(view->data_, records.data());
    EXPECT_EQ(view->valueDouble(2), 30.0);
    // The records stay the caller's, live and unchanged.
    EXPECT_TRUE(before.matches(records));
    EXPECT_EQ(records.releases, Strings{});
}

TEST(Import, ValidityBitmapAndDependentsAreIgnored) {
    HandMadeArrow records("i", std::vector<std::int32_t>{-1, 7});
    const std::uint8_t validity = 0x01;  // claims a null, but null_count 0 decides
    // Slot 0 holds the validity bitmap and slot 1 the data. Bit 0 of 0x01 is set and bit 1 is
    // clear, which marks the second value null, yet it is still read as 7.0.
    records.array.buffers[0] = &validity;
    const std::unique_ptr<BufferView> view =
        bufferFromArrow(records.arrayAddress(), records.schemaAddress());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->valueDouble(0), -1.0);
    EXPECT_EQ(view->valueDouble(1), 7.0);
}

TEST(Import, BooleanArrayPassesEveryTestAndYieldsNone) {
    HandMadeArrow records("b", std::vector<std::uint8_t>{0x05});
    const RecordSnapshot before(records);
    ::testing::internal::CaptureStderr();
    // A null result is not a refusal: nothing is thrown and nothing is released, so a caller has
    // to test the pointer as well as catch exceptions.
    EXPECT_EQ(bufferFromArrow(records.arrayAddress(), records.schemaAddress()), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(before.matches(records));
    EXPECT_EQ(records.releases, Strings{});
}

TEST(Release, BaseCallbacksRunOnceArrayFirstAndDependentsNever) {
    HandMadeArrow records("L", kValues);
    releaseArrow(records.arrayAddress(), records.schemaAddress());
    // The list holds names in call order, so this one comparison checks both that the array goes
    // first and that neither callback runs twice.
    EXPECT_EQ(records.releases, (Strings{"array", "schema"}));
    EXPECT_EQ(records.array.release, nullptr);
    EXPECT_EQ(records.schema.release, nullptr);
    // Nothing else of either record is touched.
    EXPECT_EQ(records.array.length, 3);
    // The children and dictionaries keep their callbacks: releaseArrow calls those of the two base
    // records and leaves the dependents to them.
    EXPECT_EQ(records.array.n_children, 2);
    EXPECT_NE(records.array.children[0]->release, nullptr);
    EXPECT_NE(records.array.children[1]->release, nullptr);
    EXPECT_NE(records.array.dictionary->release, nullptr);
    EXPECT_NE(records.schema.children[0]->release, nullptr);
    EXPECT_NE(records.schema.dictionary->release, nullptr);

    // A released pair is refused by the schema's test, and no callback runs again.
    expectFailedCheck<std::invalid_argument>(
        [&] { bufferFromArrow(records.arrayAddress(), records.schemaAddress()); },
        messages::kSchemaReleased);
    EXPECT_EQ(records.releases, (Strings{"array", "schema"}));
}

TEST(Release, ProducerThatClearsItsOwnFieldIsCalledOnce) {
    // A conforming producer's callback marks the record released itself.
    static std::vector<std::string> log;
    // The log outlives one run of the test, so entries from an earlier run in the same process
    // must go first.
    log.clear();
    ArrowArray array{};
    ArrowSchema schema{};
    array.release = [](ArrowArray* a) {
        log.push_back("array");
        a->release = nullptr;
    };
    schema.release = [](ArrowSchema* s) {
        log.push_back("schema");
        s->release = nullptr;
    };
    // The callbacks null their own fields during the call. releaseArrow has to cope with that and
    // must not call through the field again.
    releaseArrow(reinterpret_cast<std::uint64_t>(&array), reinterpret_cast<std::uint64_t>(&schema));
    EXPECT_EQ(log, (Strings{"array", "schema"}));
    EXPECT_EQ(array.release, nullptr);
    EXPECT_EQ(schema.release, nullptr);
}

}  // namespace
}  // namespace vadar
