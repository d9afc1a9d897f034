/*
 * Reads 16-bit stereo 44.1 kHz PCM WAV data from a file or from memory through one template,
 * read_wav, which needs only size() and read_at() from its byte source. read_wav checks the
 * RIFF/WAVE header, walks the chunk list keeping the last fmt and data chunks it meets, validates
 * the format, and reads the data chunk straight into a sample vector. FileBytes serves small reads
 * from a 64 KiB window, while the large sample read goes straight to the file. wav_pcm_samples
 * decodes headerless little-endian bytes.
 */
#include "engine/wav/wav_reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "platform/file_reader.hpp"
#include "support/byte_order.hpp"

namespace kestrune::engine {

namespace {

// A four-byte chunk id followed by a 32-bit little-endian body size.
constexpr std::size_t kChunkHeaderBytes = 8;
// These are format tag, channels, sample rate, byte rate, block align and bits per sample; only
// four of them are kept.
constexpr std::size_t kFmtFieldBytes = 16;

struct WavFormat {
  std::uint16_t format_tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
};

// offset is where the chunk body starts, just past its 8-byte header.
struct DataChunk {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// Compares exactly four bytes; the literal's terminating zero is never read.
bool tag_is(const std::uint8_t* p, const char (&tag)[5]) { return std::memcmp(p, tag, 4) == 0; }

// A file in memory.
class MemoryBytes {
 public:
  explicit MemoryBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t size() const { return bytes_.size(); }
  // Always succeeds; read_wav keeps every request within size() before calling it.
  support::Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
    return {};
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// A regular file; small reads (the chunk headers) come through a read-ahead window, so a walk
// over many small chunks costs one read of the file per window, not per chunk.
class FileBytes {
 public:
  static support::Result<FileBytes> open(const std::string& path) {
    auto file = platform::FileReader::open(path);
    if (!file) return support::fail(std::move(file).error());
    return FileBytes(std::move(*file));
  }

  std::uint64_t size() const { return file_.size(); }

  support::Status read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    // Reads of at most 16 KiB use the window; larger ones, such as the sample data, go straight to
    // the file.
    if (out.size() <= kWindowBytes / 4) {
      if (offset < window_offset_ || offset + out.size() > window_offset_ + window_size_) {
        // The window starts at the requested offset and stops at the end of the file. For example,
        // offset 100 in a 1000-byte file fills 900 bytes.
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(kWindowBytes, size() - offset));
        if (auto filled = file_.read_exact_at(offset, std::span(window_->data(), wanted));
            !filled) {
          // A failed fill empties the window, so no later read is served from bytes that were only
          // partly read.
          window_size_ = 0;
          return filled;
        }
        window_offset_ = offset;
        window_size_ = wanted;
      }
      std::copy_n(window_->begin() + static_cast<std::ptrdiff_t>(offset - window_offset_),
                  out.size(), out.begin());
      return {};
    }
    return file_.read_exact_at(offset, out);
  }

 private:
  static constexpr std::size_t kWindowBytes = 64 * 1024;

  explicit FileBytes(platform::FileReader file)
      : file_(std::move(file)),
        window_(std::make_unique<std::array<std::uint8_t, kWindowBytes>>()) {}

  platform::FileReader file_;
  // The window lives on the heap, so moving a FileBytes moves a pointer rather than 64 KiB of
  // bytes.
  std::unique_ptr<std::array<std::uint8_t, kWindowBytes>> window_;
  std::uint64_t window_offset_ = 0;
  std::size_t window_size_ = 0;
};

template <class Bytes>
support::Result<std::vector<std::int16_t>> read_wav(Bytes& bytes,
                                                    const std::optional<std::string>& path) {
  // Only read errors get the path as context; format errors are returned as they are.
  auto read_failed = [&](support::Status&& status) {
    support::Error error = std::move(status).error();
    if (path) error = std::move(error).context("read WAV " + *path);
    return support::fail(std::move(error));
  };

  const std::uint64_t length = bytes.size();
  std::array<std::uint8_t, 12> header{};
  if (length < header.size()) return support::fail("not a RIFF/WAVE file");
  if (auto got = bytes.read_at(0, header); !got) return read_failed(std::move(got));
  if (!tag_is(header.data(), "RIFF") || !tag_is(header.data() + 8, "WAVE")) {
    return support::fail("not a RIFF/WAVE file");
  }
  // 20 bytes is the 12-byte header plus one chunk header, so the first header read in the walk is
  // always in range.
  if (length < 20) return support::fail("WAV has no fmt chunk");

  std::optional<WavFormat> format;
  std::optional<DataChunk> data;
  std::uint64_t position = 12;
  // Every chunk moves the position on by at least its 8-byte header.
  for (std::uint64_t turn = 0; turn <= length / kChunkHeaderBytes; ++turn) {
    std::array<std::uint8_t, kChunkHeaderBytes> chunk{};
    if (auto got = bytes.read_at(position, chunk); !got) return read_failed(std::move(got));
    // The size is held in 64 bits, so body + size cannot overflow.
    const std::uint64_t size = support::get_le32(chunk, 4);
    const std::uint64_t body = position + kChunkHeaderBytes;
    if (body + size > length) return support::fail("truncated WAV chunk");
    // A later data or fmt chunk replaces an earlier one. The data body is only located here, not
    // read.
    if (tag_is(chunk.data(), "data")) {
      data = DataChunk{body, size};
    } else if (tag_is(chunk.data(), "fmt ")) {
      // fmt bytes past the first 16 are skipped by the size step below.
      if (size < kFmtFieldBytes) return support::fail("WAV fmt chunk is too short");
      std::array<std::uint8_t, kFmtFieldBytes> fields{};
      if (auto got = bytes.read_at(body, fields); !got) return read_failed(std::move(got));
      format = WavFormat{support::get_le16(fields, 0), support::get_le16(fields, 2),
                         support::get_le32(fields, 4), support::get_le16(fields, 14)};
    }
    // An odd-sized body is followed by one pad byte: size 7 at body 20 gives next = 28.
    const std::uint64_t next = body + size + (size & 1);
    // The walk stops when fewer than 8 bytes remain for another header; a shorter tail is ignored.
    if (next >= length || length - next < kChunkHeaderBytes) break;
    position = next;
  }

  if (!format) return support::fail("WAV has no fmt chunk");
  if (!data) return support::fail("WAV has no data chunk");
  if (format->sample_rate != 44100 || format->bits_per_sample != 16 || format->channels != 2 ||
      format->format_tag != 1) {
    return support::fail("WAV must be PCM 44100 Hz, 16-bit, stereo");
  }
  // Each frame is 4 bytes, two channels of two bytes each. Size 8 gives 4 samples; size 10 is
  // refused.
  if (data->size == 0 || data->size % 4 != 0) {
    return support::fail("WAV data must contain complete non-empty stereo frames");
  }

  std::vector<std::int16_t> samples;
  try {
    samples.resize(static_cast<std::size_t>(data->size / 2));
  } catch (const std::bad_alloc&) {
    return support::fail("WAV data does not fit in memory");
  }
  // The data chunk is read straight into the vector's storage as little-endian bytes, which is
  // already the sample layout on little-endian hosts.
  auto raw = std::as_writable_bytes(std::span(samples));
  std::span<std::uint8_t> target(reinterpret_cast<std::uint8_t*>(raw.data()), raw.size());
  if (auto got = bytes.read_at(data->offset, target); !got) return read_failed(std::move(got));
  if constexpr (std::endian::native == std::endian::big) {
    for (std::int16_t& sample : samples) sample = std::byteswap(sample);
  }
  return samples;
}

}  // namespace

// Errors from opening the file get the path here; later read errors get it inside read_wav.
support::Result<std::vector<std::int16_t>> read_wav_file(const std::string& path) {
  auto file = FileBytes::open(path);
  if (!file) return support::fail_with_context(std::move(file), "read WAV " + path);
  return read_wav(*file, path);
}

support::Result<std::vector<std::int16_t>> parse_wav_bytes(std::span<const std::uint8_t> file) {
  MemoryBytes bytes(file);
  return read_wav(bytes, std::nullopt);
}

// An odd trailing byte is dropped, so 5 bytes give 2 samples.
std::vector<std::int16_t> wav_pcm_samples(std::span<const std::uint8_t> data) {
  std::vector<std::int16_t> samples(data.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(support::get_le16(data, 2 * i));
  }
  return samples;
}

}  // namespace kestrune::engine
