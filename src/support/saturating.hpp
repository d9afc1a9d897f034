#pragma once
// Arithmetic that stops at the largest value instead of wrapping: counters that a long session or
// a flood of datagrams could drive past their width, and deadlines far in the future.

#include <chrono>
#include <concepts>
#include <limits>

namespace kestrune::support {

// a + b, or the largest T when the sum does not fit.
template <std::unsigned_integral T>
constexpr T saturating_add(T a, T b) {
  constexpr T kMax = std::numeric_limits<T>::max();
  return a > kMax - b ? kMax : static_cast<T>(a + b);
}

// `value` as a To, or the largest To when it does not fit.
template <std::unsigned_integral To, std::unsigned_integral From>
constexpr To saturating_cast(From value) {
  constexpr To kMax = std::numeric_limits<To>::max();
  return value > kMax ? kMax : static_cast<To>(value);
}

// `now + length`, or the clock's last instant when that lies beyond it. `length` is not negative.
template <class Clock>
typename Clock::time_point saturating_deadline(typename Clock::time_point now,
                                               typename Clock::duration length) {
  return length >= Clock::time_point::max() - now ? Clock::time_point::max() : now + length;
}

}  // namespace kestrune::support
