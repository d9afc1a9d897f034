#pragma once
// The debugging form of a TLV8 decoding error, for test failures and the fuzz target. Built into
// the session library's testing library; included only by tests and fuzz targets.

#include <string>

#include "engine/session/tlv8.hpp"

namespace kestrune::engine {

// The variant and its fields: "TruncatedHeader(3)", "TruncatedValue { offset: 2, expected: 5 }".
std::string debug_text(const Tlv8Error& error);

}  // namespace kestrune::engine
