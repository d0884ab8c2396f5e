// Helpers shared by the native tests: failed-check expectations, and the hand-made Arrow records
// of arrow_records.h.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "arrow_records.h"
#include "messages.h"

namespace vadar::testing_support {

inline std::string reportText(const std::string& condition, const std::string& message) {
    return "Assertion failed: " + condition + "\nError message: " + message + "\n";
}

// Runs `call` and expects it to end with exactly `Exception` (not a subclass, not a sibling)
// carrying `message`, after writing the two report lines and nothing else to stderr.
template <typename Exception, typename Call>
void expectFailedCheck(Call&& call, const std::string& condition, const std::string& message) {
    ::testing::internal::CaptureStderr();
    std::string thrownType = "nothing";
    std::string what;
    try {
        call();
    } catch (const std::exception& e) {
        thrownType = typeid(e).name();
        what = e.what();
    } catch (...) {
        thrownType = "a non-standard exception";
    }
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(thrownType, typeid(Exception).name());
    EXPECT_EQ(what, message);
    EXPECT_EQ(written, reportText(condition, message));
}

template <typename Exception, typename Call>
void expectFailedCheck(Call&& call, const CheckText& text) {
    expectFailedCheck<Exception>(std::forward<Call>(call), text.condition, text.message);
}

}  // namespace vadar::testing_support
