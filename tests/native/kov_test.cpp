/*
 * Tests the interpreter version match and the check function, in both its failing and its passing
 * form. Version strings run through one parameterised test as pairs of input and expected answer.
 * Failing checks go to expectFailedCheck with the expected exception type and text, while the
 * passing test captures stderr itself.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "kov.h"
#include "messages.h"
#include "support.h"

namespace vadar {
namespace {

using testing_support::expectFailedCheck;

struct VersionCase {
    const char* version;
    bool accepted;
};

class InterpreterVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(InterpreterVersion, OnlyThe311LineIsAccepted) {
    EXPECT_EQ(interpreterVersionMatches(GetParam().version), GetParam().accepted)
        << "version string: \"" << GetParam().version << "\"";
}

// What follows "3.11" matters: "3.110" is refused although it begins with "3.11", while "3.11+"
// and "3.11 (custom build)" pass. The leading space in " 3.11.4" rules out searching within the
// string.
INSTANTIATE_TEST_SUITE_P(
    VersionStrings, InterpreterVersion,
    ::testing::Values(VersionCase{"3.11.4", true}, VersionCase{"3.11", true},
                      VersionCase{"3.11+", true},
                      VersionCase{"3.11.0rc1 (main, Oct  2 2023) [GCC 12.2.0]", true},
                      VersionCase{"3.11 (custom build)", true}, VersionCase{"3.1.2", false},
                      VersionCase{"3.12.0", false}, VersionCase{"3.110", false},
                      VersionCase{"3.1", false}, VersionCase{"3.", false}, VersionCase{"", false},
                      VersionCase{"2.11.4", false}, VersionCase{" 3.11.4", false}));

TEST(Check, FailedCheckWritesTwoLinesAndThrowsTheChosenException) {
    const CheckText released = messages::kArrayReleased;
    const CheckText walk = messages::kQuantileWalk;
    // With no template argument, check has to throw std::invalid_argument.
    expectFailedCheck<std::invalid_argument>(
        [&] { check(false, released.condition, released.message); }, released);
    expectFailedCheck<std::runtime_error>(
        [&] { check<std::runtime_error>(false, walk.condition, walk.message); }, walk);
    expectFailedCheck<std::out_of_range>(
        [] { check<std::out_of_range>(false, "index < size", "index out of range"); },
        "index < size", "index out of range");
}

TEST(Check, PassingCheckWritesNothingAndReturns) {
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(check(true, messages::kArrayReleased));
    EXPECT_NO_THROW(check<std::runtime_error>(true, messages::kQuantileWalk));
    // GetCapturedStderr also ends the capture, so it has to follow both checks.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace vadar
