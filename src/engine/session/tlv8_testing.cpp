/*
 * Formats a Tlv8Error as its variant name and fields for test and fuzz output.
 */
#include "engine/session/tlv8_testing.hpp"

namespace kestrune::engine {

std::string debug_text(const Tlv8Error& error) {
  if (error.kind() == Tlv8Error::Kind::truncated_header) {
    return "TruncatedHeader(" + std::to_string(error.offset()) + ")";
  }
  return "TruncatedValue { offset: " + std::to_string(error.offset()) +
         ", expected: " + std::to_string(error.expected()) + " }";
}

}  // namespace kestrune::engine
