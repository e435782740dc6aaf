// Any text the TOML reader accepts must be written in a form that reads back as the same
// document, and writing that again must give the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "codex/layout.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = toml::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  const toml::table document = std::move(parsed).table();
  const std::string written = codex::encode(document);
  auto reread = toml::parse(written);
  if (!reread) std::abort();
  if (toml::node_view<const toml::node>(document) != toml::node_view<const toml::node>(reread.table())) std::abort();
  if (codex::encode(reread.table()) != written) std::abort();
  return 0;
}
