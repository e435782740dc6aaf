// Hostile packages: whatever the bytes, extract must not crash and must write nothing outside
// its destination, and what it writes there is only regular files and directories.
// The first byte chooses the form: odd, the rest is the package file as it stands (gzip or
// not); even, the rest is a tar stream that the harness gzips first, so the tar reader gets
// most of the attention. The reader and extraction are compiled into the target itself so
// that the fuzzer sees their coverage.
#include <stdlib.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "installer/extract.h"

namespace {

namespace fs = std::filesystem;

const fs::path& scratch() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "orvane-extract-fuzz-XXXXXX").string();
    return fs::path(::mkdtemp(pattern.data()));
  }();
  return dir;
}

void writePackage(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  if (size > 0 && (data[0] & 1) != 0) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    return;
  }
  gzFile out = gzopen(path.c_str(), "wb1");
  if (size > 1) gzwrite(out, data + 1, static_cast<unsigned>(size - 1));
  gzclose(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path package = scratch() / "bundle.tar.gz";
  const fs::path destination = scratch() / "dest";
  writePackage(package, data, size);
  fs::create_directory(destination);

  (void)installer::extract(common::Context::Background(), package, destination, "codex");

  for (const auto& entry : fs::directory_iterator(scratch())) {
    if (entry.path() != package && entry.path() != destination) std::abort();  // escaped
  }
  for (const auto& entry : fs::recursive_directory_iterator(destination)) {
    const auto kind = entry.symlink_status().type();
    if (kind != fs::file_type::regular && kind != fs::file_type::directory) std::abort();
  }
  fs::remove_all(destination);
  return 0;
}
