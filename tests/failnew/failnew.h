// Replacements of the global allocation functions that make a chosen allocation fail. Linked
// into the C++ unit tests, and built as the library libcorvane_failnew.so that the Python tests
// preload into a child interpreter and arm through ctypes.
#pragma once

#include <cstddef>

extern "C" {
// From now on, count the calls of operator new and make the `nth` one throw std::bad_alloc; the
// ones after it succeed again. 0 disarms and keeps the count.
void corvane_failnew_arm(std::size_t nth) noexcept;
// How many calls of operator new were counted since the last arming (with nth > 0), up to and
// including the one that failed.
std::size_t corvane_failnew_seen() noexcept;
}
