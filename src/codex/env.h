#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/error.h"
#include "common/json.h"

namespace codex {

// The restore record "codex-env-backup.json": Codex's environment file before the assistant
// added its lines, and the file as the assistant wrote it.
struct envRecord {
  std::string Path;      // the environment file it belongs to, cleaned
  bool Existed = false;  // false: restoring means removing the file
  common::Bytes Original;
  common::Bytes Applied;

  static constexpr auto Fields() {
    using common::Member;
    return std::tuple{Member("Path", &envRecord::Path), Member("Existed", &envRecord::Existed),
                      Member("Original", &envRecord::Original), Member("Applied", &envRecord::Applied)};
  }
};

// Codex's environment file, which Codex loads into its environment at start. A proxy named in the
// user's environment (HTTP_PROXY, ALL_PROXY) would otherwise carry Codex's calls to the relay on
// 127.0.0.1 too, so the assistant appends NO_PROXY lines for the loopback addresses; each keeps
// the user's own entries through ${...}, since a line of the file replaces the variable.
//
// The record is written before the file, so a run stopped at any step leaves a file that the
// next Apply or Restore recognises; an edit the user makes meanwhile is kept, and Restore takes
// out only the assistant's lines. No two operations may run at once.
struct Env {
  std::string Path;        // <Codex home>/.env
  std::string BackupPath;  // <assistant directory>/codex-env-backup.json

  // Makes sure the file carries the assistant's lines.
  common::Result<> Apply() const;
  // Whether Apply would write nothing: the file carries the lines and their record is there.
  bool Applied() const;
  // Takes the assistant's lines back out (the file as it was, when nobody edited it since) and
  // deletes the record.
  common::Result<> Restore() const;
  // The file's content (empty when there is none), read as every step here reads it: a regular
  // file only, never waiting on a pipe, at most `limit` bytes.
  common::Result<std::string> Content() const;
  // Whether `content` carries the assistant's lines.
  static bool Carries(std::string_view content);
  static constexpr std::size_t limit = 1 << 20;

 private:
  // No record is a success holding nothing.
  common::Result<std::optional<envRecord>> load() const;
  common::Result<> save(const envRecord& record) const;
};

}  // namespace codex
