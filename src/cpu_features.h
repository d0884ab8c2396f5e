// What the processor offers, asked once. Vector code is chosen by it when the program runs,
// never by build flags; elsewhere than on x86-64 nothing is offered.
#pragma once

namespace vadar::cpu {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
inline bool hasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2") != 0;
    return has;
}
inline bool hasAvx512f() {
    static const bool has = __builtin_cpu_supports("avx512f") != 0;
    return has;
}
#else
inline bool hasAvx2() { return false; }
inline bool hasAvx512f() { return false; }
#endif

}  // namespace vadar::cpu
