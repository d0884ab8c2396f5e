// Long kernels poll for an interrupt (Ctrl-C) from the calling thread every so many elements.
// What an interrupt is belongs to the caller: the Python bindings install a poll that throws
// the pending signal's exception; without one installed, polling does nothing.
#pragma once

namespace vadar {

// Returns normally when the call may go on, throws when it must stop.
using InterruptPoll = void (*)();

void setInterruptPoll(InterruptPoll poll);

// Only from the thread that made the call (a poll may need the caller's interpreter lock).
void pollInterrupt();

// Elements a kernel reads between two polls: a poll costs about as much as reading a few
// elements, and 2^16 elements take well under a millisecond.
constexpr long kElementsPerPoll = 1L << 16;

}  // namespace vadar
