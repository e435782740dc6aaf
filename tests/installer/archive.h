#pragma once

// Writes gzip-compressed tar archives for the tests, streaming, so that a test can declare
// sizes that no test should hold in memory and shape records the installer must refuse.

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace support {

class tarWriter {
 public:
  enum class format { ustar, gnu };

  explicit tarWriter(const std::string& path) : out_(gzopen(path.c_str(), "wb1")) {}
  ~tarWriter() { close(); }
  tarWriter(const tarWriter&) = delete;
  tarWriter& operator=(const tarWriter&) = delete;

  // One header block; the content (if any) must follow through bytes()/zeros() and pad().
  // `base256`: the size in GNU's binary form, as GNU tar writes sizes too large for octal.
  tarWriter& header(std::string_view name, char type, std::int64_t size, format f = format::ustar,
                    std::string_view prefix = {}, bool base256 = false) {
    char b[512] = {};
    std::memcpy(b, name.data(), std::min<std::size_t>(name.size(), 100));
    octal(b + 100, 8, 0644);
    octal(b + 108, 8, 1000);
    octal(b + 116, 8, 1000);
    octal(b + 124, 12, size);
    if (base256) {
      std::memset(b + 124, 0, 12);
      b[124] = static_cast<char>(0x80);
      for (int i = 0; i < 8; ++i) b[135 - i] = static_cast<char>((size >> (8 * i)) & 0xff);
    }
    octal(b + 136, 12, 1700000000);
    b[156] = type;
    if (f == format::ustar) {
      std::memcpy(b + 257, "ustar\0" "00", 8);
    } else {
      std::memcpy(b + 257, "ustar  \0", 8);
    }
    if (!prefix.empty()) std::memcpy(b + 345, prefix.data(), std::min<std::size_t>(prefix.size(), 155));
    std::memset(b + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : b) sum += c;
    std::snprintf(b + 148, 8, "%06o", sum);
    b[155] = ' ';
    write(b, sizeof b);
    return *this;
  }
  tarWriter& bytes(std::string_view data) {
    write(data.data(), data.size());
    written_ += static_cast<std::int64_t>(data.size());
    return *this;
  }
  tarWriter& zeros(std::int64_t n) {
    static const char block[64 * 1024] = {};
    written_ += n;
    while (n > 0) {
      const auto k = static_cast<std::size_t>(std::min<std::int64_t>(n, sizeof block));
      write(block, k);
      n -= static_cast<std::int64_t>(k);
    }
    return *this;
  }
  // Zero bytes up to the next block after the content written since the last header.
  tarWriter& pad() {
    const std::int64_t rest = (512 - written_ % 512) % 512;
    written_ = 0;
    return zeros(rest).reset();
  }
  tarWriter& file(std::string_view name, std::string_view data, char type = '0') {
    return header(name, type, static_cast<std::int64_t>(data.size())).bytes(data).pad();
  }
  tarWriter& dir(std::string_view name) { return header(name, '5', 0); }
  tarWriter& pax(char type, std::string_view key, std::string_view value) {
    const std::string record = paxRecord(key, value);
    return header("PaxHeaders/x", type, static_cast<std::int64_t>(record.size())).bytes(record).pad();
  }
  tarWriter& longName(std::string_view name) {
    const std::string data = std::string(name) + '\0';
    return header("././@LongLink", 'L', static_cast<std::int64_t>(data.size()), format::gnu).bytes(data).pad();
  }
  tarWriter& end() { return zeros(1024).reset(); }
  // Makes what was written so far readable by a decompressor reading along.
  void flush() { gzflush(out_, Z_SYNC_FLUSH); }
  void close() {
    if (out_) gzclose(out_);
    out_ = nullptr;
  }

  static std::string paxRecord(std::string_view key, std::string_view value) {
    const std::string body = " " + std::string(key) + "=" + std::string(value) + "\n";
    std::size_t length = body.size() + 1;
    while (std::to_string(length).size() + body.size() != length) ++length;
    return std::to_string(length) + body;
  }

 private:
  static void octal(char* field, std::size_t width, std::int64_t value) {
    std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1), static_cast<unsigned long long>(value));
  }
  tarWriter& reset() {
    written_ = 0;
    return *this;
  }
  void write(const char* data, std::size_t n) { gzwrite(out_, data, static_cast<unsigned>(n)); }

  gzFile out_;
  std::int64_t written_ = 0;
};

}  // namespace support
