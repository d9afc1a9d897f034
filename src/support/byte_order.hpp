/*
 * Reads and writes unsigned integers one byte at a time, so the result does not depend on the
 * host's byte order and needs no alignment. The readers fold bytes into the value by shifting left
 * 8 bits per byte; the writers store the low byte and shift right. The fixed-width wrappers fix T,
 * so the width comes from the function name and not from the argument's type.
 */
#pragma once
// Unsigned integers read from and written to bytes in big-endian (network) or little-endian order,
// at an offset of a span. The caller has checked that the bytes are there: an offset past the end
// is a programming error, as it is for the span itself.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrune::support {

template <std::unsigned_integral T>
T get_be(std::span<const std::uint8_t> in, std::size_t offset) {
  T value = 0;
  // Reads from the first byte on: the bytes 12 34 read as 16 bits give 0x0012, then 0x1234. The
  // cast brings the promoted int back to T and drops bits shifted past its width.
  for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>(value << 8 | in[offset + i]);
  return value;
}

template <std::unsigned_integral T>
T get_le(std::span<const std::uint8_t> in, std::size_t offset) {
  T value = 0;
  // Walks from the last byte back to the first, so the same bytes 12 34 read as 0x3412.
  for (std::size_t i = sizeof(T); i-- > 0;) value = static_cast<T>(value << 8 | in[offset + i]);
  return value;
}

template <std::unsigned_integral T>
void put_be(std::span<std::uint8_t> out, std::size_t offset, T value) {
  // Fills from the last byte backwards with the low byte of what is left: 0x1234 puts 0x34 at
  // offset+1, then 0x12 at offset.
  for (std::size_t i = sizeof(T); i-- > 0;) {
    out[offset + i] = static_cast<std::uint8_t>(value);
    // Each shift moves the next byte down, and after sizeof(T) steps every byte has been written.
    value = static_cast<T>(value >> 8);
  }
}

template <std::unsigned_integral T>
void put_le(std::span<std::uint8_t> out, std::size_t offset, T value) {
  // The low byte goes first, at `offset`: 0x1234 is written as 34 12.
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out[offset + i] = static_cast<std::uint8_t>(value);
    value = static_cast<T>(value >> 8);
  }
}

inline std::uint16_t get_be16(std::span<const std::uint8_t> in, std::size_t offset) {
  return get_be<std::uint16_t>(in, offset);
}
inline std::uint32_t get_be32(std::span<const std::uint8_t> in, std::size_t offset) {
  return get_be<std::uint32_t>(in, offset);
}
inline std::uint64_t get_be64(std::span<const std::uint8_t> in, std::size_t offset) {
  return get_be<std::uint64_t>(in, offset);
}
inline std::uint16_t get_le16(std::span<const std::uint8_t> in, std::size_t offset) {
  return get_le<std::uint16_t>(in, offset);
}
inline std::uint32_t get_le32(std::span<const std::uint8_t> in, std::size_t offset) {
  return get_le<std::uint32_t>(in, offset);
}
inline std::uint64_t get_le64(std::span<const std::uint8_t> in, std::size_t offset) {
  return get_le<std::uint64_t>(in, offset);
}
inline void put_be16(std::span<std::uint8_t> out, std::size_t offset, std::uint16_t value) {
  put_be(out, offset, value);
}
inline void put_be32(std::span<std::uint8_t> out, std::size_t offset, std::uint32_t value) {
  put_be(out, offset, value);
}
inline void put_be64(std::span<std::uint8_t> out, std::size_t offset, std::uint64_t value) {
  put_be(out, offset, value);
}
inline void put_le16(std::span<std::uint8_t> out, std::size_t offset, std::uint16_t value) {
  put_le(out, offset, value);
}
inline void put_le64(std::span<std::uint8_t> out, std::size_t offset, std::uint64_t value) {
  put_le(out, offset, value);
}

}  // namespace kestrune::support
