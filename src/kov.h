// Shared conventions of every kernel: check-and-report and the interpreter version test.
// Header-only and free of Python, so kernels and native tests use it without the module.
#pragma once

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vadar {

// Writes the two report lines to standard error and ends the operation with `Exception`,
// which the binding layer turns into the matching Python exception (std::invalid_argument
// into ValueError, std::out_of_range into IndexError, std::runtime_error into RuntimeError).
// Both lines go out in one write, so reports from worker threads never interleave mid-line.
template <typename Exception = std::invalid_argument>
inline void check(bool condition, const char* conditionText, const char* message) {
    if (condition) {
        return;
    }
    std::string report;
    report.append("Assertion failed: ").append(conditionText).append("\n");
    report.append("Error message: ").append(message).append("\n");
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    throw Exception(message);
}

// The module is built for one interpreter line: the version must start with "3.11" and the
// next character must not be a digit ("3.110" is another line, "3.11" alone is fine).
inline bool interpreterVersionMatches(const char* version, const char* compiledFor = "3.11") {
    const std::size_t length = std::strlen(compiledFor);
    if (std::strncmp(version, compiledFor, length) != 0) {
        return false;
    }
    const char next = version[length];
    return !(next >= '0' && next <= '9');
}

}  // namespace vadar
