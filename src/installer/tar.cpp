/*
 * Decompresses a gzip file as a stream and walks the tar entries in it, without holding an entry's
 * content in memory. A tarReader pulls bytes from a Reader, such as a gzipReader; the caller
 * alternates between Next for a header and Content for that entry's bytes. Both move the same
 * source and share remaining_, so content has to be read before the following Next, which skips
 * whatever is left. The stream cannot go back, and an error can leave it in the middle of a
 * record, so reading should stop there.
 */
#include "installer/tar.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace installer {

using common::Fail;
using common::Result;

namespace {

// Tar's unit: a header fills one block, and content is padded up to a whole number of them.
constexpr std::size_t Block = 512;
// pax and GNU long-name records are held in memory whole, so they get a bound of their own.
constexpr std::int64_t MaxSpecialRecord = 1 << 20;
// Compressed bytes taken from the file per read; how much they unpack to does not matter here.
constexpr std::size_t InputBuffer = 256 * 1024;

// A NUL-terminated text field.
std::string field(const char* block, std::size_t offset, std::size_t length) {
  // A field filled to its last byte has no NUL; find then stops at the field's end, so a name of
  // 100 characters comes out whole.
  const char* start = block + offset;
  return std::string(start, std::find(start, start + length, '\0'));
}

// A numeric field: octal text padded with spaces or NULs, or GNU's base-256 form.
std::optional<std::int64_t> number(const char* block, std::size_t offset, std::size_t length) {
  const auto* b = reinterpret_cast<const unsigned char*>(block + offset);
  // The top bit of the first byte marks the base-256 form and the next bit its sign. Negative
  // values are inverted while being read and inverted back at the end: a field of all 0xff bytes
  // gives x = 0 and the result -1. A field of 0x80, zeros and then 0x01 0x00 gives 256.
  if (length > 0 && (b[0] & 0x80) != 0) {
    const unsigned char invert = (b[0] & 0x40) != 0 ? 0xff : 0;
    std::uint64_t x = 0;
    for (std::size_t i = 0; i < length; ++i) {
      unsigned char c = b[i] ^ invert;
      if (i == 0) c &= 0x7f;
      // The next shift would push the top byte out of x, so the number does not fit.
      if ((x >> 56) != 0) return std::nullopt;
      x = x << 8 | c;
    }
    // Bit 63 is the sign in the result type, so a magnitude that reaches it is refused.
    if ((x >> 63) != 0) return std::nullopt;
    return invert != 0 ? ~static_cast<std::int64_t>(x) : static_cast<std::int64_t>(x);
  }
  std::string_view text(block + offset, length);
  const auto first = text.find_first_not_of(std::string_view(" \0", 2));
  // A blank field counts as zero, not as an error.
  if (first == std::string_view::npos) return 0;
  const auto last = text.find_last_not_of(std::string_view(" \0", 2));
  text = text.substr(first, last - first + 1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 8);
  // from_chars stops at the first character that is not octal, so the end is compared too:
  // "0000644" gives 420, while "128" is refused. A minus sign does parse, which is why Next tests
  // for negative sizes.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The stored checksum must equal the sum of the header's bytes with the checksum field read as
// spaces, summed as unsigned bytes (as POSIX says) or as signed ones (as some old tars did).
bool checksumMatches(const char* block) {
  const auto stored = number(block, 148, 8);
  if (!stored) return false;
  std::int64_t unsignedSum = 0;
  std::int64_t signedSum = 0;
  for (std::size_t i = 0; i < Block; ++i) {
    // The eight bytes of the checksum field count as spaces, adding 256 to the sum whatever they
    // hold.
    const char c = (i >= 148 && i < 156) ? ' ' : block[i];
    unsignedSum += static_cast<unsigned char>(c);
    signedSum += static_cast<signed char>(c);
  }
  return *stored == unsignedSum || *stored == signedSum;
}

bool allZero(const char* block) { return std::all_of(block, block + Block, [](char c) { return c == 0; }); }

// An empty optional means the archive gave no such record, so the header's own value stands. If a
// key is repeated, the last one wins.
struct paxRecords {
  std::optional<std::string> path;
  std::optional<std::int64_t> size;
};

// Records of the form "<length> <key>=<value>\n", the length counting the whole record.
Result<> parsePax(std::string_view text, paxRecords& out) {
  while (!text.empty()) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return Fail("malformed pax record");
    std::size_t length = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + space, length);
    // Requiring length to exceed space + 1 keeps the subtraction below from wrapping around, and
    // the bound by text.size() keeps the newline test inside the text.
    if (ec != std::errc() || end != text.data() + space || length <= space + 1 || length > text.size() ||
        text[length - 1] != '\n') {
      return Fail("malformed pax record");
    }
    const std::string_view record = text.substr(space + 1, length - space - 2);
    text.remove_prefix(length);
    // The first equals sign splits the record, so a value may contain further ones, as well as
    // spaces and newlines.
    const auto equals = record.find('=');
    if (equals == std::string_view::npos || equals == 0) return Fail("malformed pax record");
    const std::string_view key = record.substr(0, equals);
    const std::string_view value = record.substr(equals + 1);
    if (key == "path") {
      out.path = std::string(value);
    } else if (key == "size") {
      std::int64_t size = 0;
      const auto [sizeEnd, sizeEc] = std::from_chars(value.data(), value.data() + value.size(), size);
      // The whole value must be a non-negative decimal number; trailing characters or an overflow
      // fail the archive.
      if (sizeEc != std::errc() || sizeEnd != value.data() + value.size() || size < 0) {
        return Fail("malformed pax size");
      }
      out.size = size;
    }
  }
  return {};
}

// Types whose header carries no content, whatever size it declares.
bool headerOnly(char type) { return std::string_view("123456").find(type) != std::string_view::npos; }

}  // namespace

Result<std::unique_ptr<gzipReader>> gzipReader::Open(const std::string& path) {
  // The constructor is private, so make_unique cannot be used. From here on each failing return
  // destroys the reader, which releases what was acquired so far.
  std::unique_ptr<gzipReader> r(new gzipReader());
  r->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (r->fd_ < 0) return Fail(std::string(errRead));
  r->in_.resize(InputBuffer);
  // 16 + window bits: gzip framing only, so plain data is refused rather than passed through.
  if (inflateInit2(&r->z_, 16 + MAX_WBITS) != Z_OK) return Fail(std::string(errFormat));
  r->inflating_ = true;
  // Fetches the first input before the magic is compared. The comparison consumes nothing, so Read
  // later starts at the gzip header; an empty file has too few bytes and gives errFormat.
  if (!r->fill()) return Fail(std::string(errRead));
  const unsigned char magic[] = {0x1f, 0x8b, 0x08};
  if (r->z_.avail_in < sizeof magic || std::memcmp(r->z_.next_in, magic, sizeof magic) != 0) {
    return Fail(std::string(errFormat));
  }
  return r;
}

gzipReader::~gzipReader() {
  // state stays null until inflateInit2 succeeds, so a reader that failed earlier has nothing to
  // end.
  if (z_.state != nullptr) inflateEnd(&z_);
  if (fd_ >= 0) ::close(fd_);
}

// Overwrites the whole input buffer, so it may be called only when avail_in is 0. An interrupted
// read is repeated, and a read of 0 bytes sets eof_ and leaves avail_in at 0.
Result<> gzipReader::fill() {
  for (;;) {
    const ssize_t n = ::read(fd_, in_.data(), in_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(common::Error::FromErrno(errno));
    eof_ = n == 0;
    z_.next_in = in_.data();
    z_.avail_in = static_cast<uInt>(n);
    return {};
  }
}

Result<std::size_t> gzipReader::Read(std::span<char> buffer) {
  const auto size = static_cast<uInt>(std::min<std::size_t>(buffer.size(), 1u << 30));
  z_.next_out = reinterpret_cast<Bytef*>(buffer.data());
  z_.avail_out = size;
  // Runs until at least one byte comes out, because returning 0 would mean the end: zlib can
  // consume a header or a trailer without producing output. An empty buffer skips the loop and
  // gives 0.
  while (z_.avail_out == size && size > 0) {
    if (z_.avail_in == 0) {
      if (eof_) {
        // Still inflating means the current member's end was not seen, so the file is cut short.
        // Otherwise the loop ends and 0 reports the end.
        if (inflating_) return Fail("gzip data ends early");
        break;
      }
      if (auto r = fill(); !r) return std::unexpected(r.error());
      continue;
    }
    if (!inflating_) {  // another member follows
      // Input left after a finished member has to be another gzip member; other trailing bytes
      // make inflate fail.
      if (inflateReset(&z_) != Z_OK) return Fail("gzip reset failed");
      inflating_ = true;
    }
    // Z_BUF_ERROR with no input left only means that zlib needs more, which the next round
    // supplies.
    const int rc = inflate(&z_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      inflating_ = false;
    } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && z_.avail_in == 0)) {
      return Fail("gzip data is corrupt");
    }
  }
  return size - z_.avail_out;
}

// An end before the first byte sets atEnd and is no error, so the caller decides whether the
// archive may stop there. An end after some bytes is a failure.
Result<> tarReader::readFull(char* data, std::size_t n, bool& atEnd) {
  std::size_t got = 0;
  atEnd = false;
  while (got < n) {
    auto r = source_.Read({data + got, n - got});
    if (!r) return std::unexpected(r.error());
    if (*r == 0) {
      if (got == 0) {
        atEnd = true;
        return {};
      }
      return Fail("archive ends inside a record");
    }
    got += *r;
  }
  return {};
}

// Reads and discards, since a Reader cannot seek: 70,000 bytes go as 32,768, 32,768 and 4,464.
Result<> tarReader::skip(std::int64_t n) {
  std::array<char, 32 * 1024> scratch;
  while (n > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(n, scratch.size()));
    bool atEnd = false;
    if (auto r = readFull(scratch.data(), want, atEnd); !r) return r;
    if (atEnd) return Fail("archive ends inside a record");
    n -= static_cast<std::int64_t>(want);
  }
  return {};
}

Result<std::string> tarReader::special(std::int64_t size) {
  // Tested before the allocation, so a declared size cannot ask for more than the bound.
  if (size > MaxSpecialRecord) return Fail("pax or long-name record too large");
  std::string text(static_cast<std::size_t>(size), '\0');
  bool atEnd = false;
  if (auto r = readFull(text.data(), text.size(), atEnd); !r) return std::unexpected(r.error());
  if (atEnd && size > 0) return Fail("archive ends inside a record");
  // Moves on to the next block: 700 bytes leave 324 to skip, and 1,024 leave none, thanks to the
  // outer remainder.
  if (auto r = skip((Block - size % Block) % Block); !r) return std::unexpected(r.error());
  return text;
}

Result<std::optional<tarHeader>> tarReader::Next() {
  if (auto r = skip(remaining_ + padding_); !r) return std::unexpected(r.error());
  remaining_ = padding_ = 0;

  // These live outside the loop so that special records survive until the entry they describe, and
  // end with this call so that they do not affect a later one.
  std::optional<std::string> longName;
  paxRecords pax;
  for (;;) {
    std::array<char, Block> block;
    bool atEnd = false;
    if (auto r = readFull(block.data(), Block, atEnd); !r) return std::unexpected(r.error());
    // An archive that stops at a block boundary without an end marker is accepted as finished.
    if (atEnd) return std::nullopt;
    // Has to come before the checksum test: a zero block stores 0 but sums to 256, so it would be
    // taken for a damaged header.
    if (allZero(block.data())) {
      // The end marker is two zero blocks; a lone one at the very end is accepted too.
      if (auto r = readFull(block.data(), Block, atEnd); !r) return std::unexpected(r.error());
      if (atEnd || allZero(block.data())) return std::nullopt;
      return Fail("zero block inside the archive");
    }
    if (!checksumMatches(block.data())) return Fail("header checksum mismatch");
    const auto size = number(block.data(), 124, 12);
    if (!size || *size < 0) return Fail("invalid size field");
    const char type = block[156];

    // A K record, a long link name, is read to get past it and then dropped, since tarHeader has
    // no link target.
    if (type == 'x' || type == 'L' || type == 'K') {
      auto text = special(*size);
      if (!text) return std::unexpected(text.error());
      if (type == 'x') {
        if (auto r = parsePax(*text, pax); !r) return std::unexpected(r.error());
      } else if (type == 'L') {
        // field cuts the text at the NUL that ends a GNU long name.
        longName = field(text->data(), 0, text->size());
      }
      continue;
    }

    tarHeader h;
    h.name = field(block.data(), 0, 100);
    const std::string_view magic(block.data() + 257, 8);
    // The literal is split so that the NUL and the two zeros are not read as one octal escape.
    // Headers with another magic may use the bytes at 345 differently, so no prefix is taken from
    // them.
    if (magic == std::string_view("ustar\0" "00", 8)) {
      const std::string prefix = field(block.data(), 345, 155);
      if (!prefix.empty()) h.name = prefix + "/" + h.name;
    }
    // The order sets the precedence: a pax path beats a GNU long name, which beats the header's
    // own name.
    if (longName) h.name = *longName;
    if (pax.path) h.name = *pax.path;
    h.size = pax.size.value_or(*size);
    h.type = type;
    // Old archives leave the type NUL and mark a directory by a trailing slash, so this needs the
    // final name.
    if (type == '\0') h.type = h.name.ends_with('/') ? '5' : '0';
    // For types 1 to 6 Content ends at once, though h.size still shows the declared size.
    remaining_ = headerOnly(h.type) ? 0 : h.size;
    padding_ = (Block - remaining_ % Block) % Block;
    return std::optional<tarHeader>(std::move(h));
  }
}

Result<std::size_t> tarReader::content::Read(std::span<char> buffer) {
  if (r_.remaining_ == 0 || buffer.empty()) return 0;
  // Capped at the entry's end so that a large buffer does not swallow the padding or the next
  // header.
  const auto want = static_cast<std::size_t>(std::min<std::int64_t>(buffer.size(), r_.remaining_));
  auto n = r_.source_.Read(buffer.first(want));
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return Fail("archive ends inside an entry");
  // The count belongs to the tarReader, so a content object kept past Next reads from the new
  // entry.
  r_.remaining_ -= static_cast<std::int64_t>(*n);
  return n;
}

}  // namespace installer
