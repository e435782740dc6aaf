#pragma once

// A streaming gzip decompressor and a small tar reader (ustar, pax per-file headers, GNU long
// names). The reader decides which records are entries: pax per-file headers and GNU long-name
// records shape the entry after them, a pax global header is an entry of its own.

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "installer/reader.h"

namespace installer {

// Why a package could not be opened, or does not start as gzip data.
inline constexpr std::string_view errRead = "读取安装包失败。";
inline constexpr std::string_view errFormat = "安装包格式异常。";

// Reads a file through zlib, gzip only (no raw deflate, no pass-through of plain data); the
// members of a multi-member file follow each other.
class gzipReader final : public Reader {
 public:
  // Opens `path`; fails with errRead or, when it does not start as gzip data, errFormat.
  static common::Result<std::unique_ptr<gzipReader>> Open(const std::string& path);
  ~gzipReader() override;
  gzipReader(const gzipReader&) = delete;
  gzipReader& operator=(const gzipReader&) = delete;
  common::Result<std::size_t> Read(std::span<char> buffer) override;

 private:
  gzipReader() = default;
  common::Result<> fill();
  int fd_ = -1;
  z_stream z_{};
  bool inflating_ = false;
  bool eof_ = false;  // no more input in the file
  std::vector<unsigned char> in_;
};

struct tarHeader {
  std::string name;
  char type = '0';  // after the reader's mapping: '0' file, '5' directory, else as recorded
  std::int64_t size = 0;
};

class tarReader {
 public:
  explicit tarReader(Reader& source) : source_(source) {}

  // The next entry's header, or nothing at the end of the archive. Skips what is left of the
  // previous entry's content first.
  common::Result<std::optional<tarHeader>> Next();

  // The current entry's content: exactly its declared size, then the end.
  class content final : public Reader {
   public:
    explicit content(tarReader& r) : r_(r) {}
    common::Result<std::size_t> Read(std::span<char> buffer) override;

   private:
    tarReader& r_;
  };
  content Content() { return content(*this); }

 private:
  common::Result<> readFull(char* data, std::size_t n, bool& atEnd);
  common::Result<> skip(std::int64_t n);
  common::Result<std::string> special(std::int64_t size);
  Reader& source_;
  std::int64_t remaining_ = 0;  // content bytes of the current entry not yet read
  std::int64_t padding_ = 0;    // zero bytes up to the next 512-byte block
};

}  // namespace installer
