#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

// Replaces the file at `path` whole: a reader finds the complete old content or the complete
// new content, never a mixture. The new file is always a fresh regular file with permissions
// 0600; a missing directory (and its parents) is created 0700. A symbolic link at `path` is
// replaced by a regular file; the file it pointed to is not touched.
//
// What it does not promise: the directory is not flushed after the rename, so a power loss
// right after a successful return may still bring back the old content. A process killed
// midway can leave a stray ".orvane-<digits>" file beside the target; nothing reads those, and
// RemoveStrayTemporaries clears them at the next start.
//
// On failure the target is untouched and the error is the system's own, passed on unchanged.
Result<> AtomicWrite(const std::string& path, std::string_view data);

// Removes the temporary files that AtomicWrite left in `dir` when a process was killed midway:
// regular files named ".orvane-" and digits, nothing else. Symbolic links are never followed
// (a link of that name is kept, and so is a directory). Call it only while no AtomicWrite into
// `dir` can be under way (the instance lock is held). Best effort: what cannot be read or
// removed stays, and the next start tries again.
void RemoveStrayTemporaries(const std::string& dir);

// The whole content of an open descriptor, going on after interruptions.
Result<std::string> ReadAll(int fd);
// The first line from `fd` without its line feed: up to the first line end, the end of input
// or `cap` bytes, whichever comes first; what follows is read and dropped. A writer that leaves
// it open stalls nothing past the line end. Fails with ETIMEDOUT when neither a line end nor
// the end of input has come within `patience`.
Result<std::string> ReadLine(int fd, std::size_t cap, std::chrono::milliseconds patience);
// The whole content of the file at `path`; the system's own error otherwise (ENOENT when it is
// missing).
Result<std::string> ReadFile(const std::string& path);
// The whole content of the regular file at `path`, which may be at most `limit` bytes long
// (else EFBIG). Anything else there is never followed or opened for reading, and the open never
// blocks: a directory is EISDIR; a symbolic link, a device or a pipe EINVAL. ENOENT when nothing
// is there; the system's own error otherwise.
Result<std::string> ReadRegular(const std::string& path, std::size_t limit = SIZE_MAX);
// The content of one of the assistant's own record files, absent when there is none. Only a
// regular file of at most `limit` bytes is read, and never waited on: a pipe, a device, a link or
// a larger file at `path` fails with a sentence that names the file; any other failure (a
// directory included) is `failedRead`, keeping the system's code. A fault point ("read").
Result<std::optional<std::string>> ReadRecord(const std::string& path, std::size_t limit,
                                              std::string_view failedRead);
// Writes all of `data` to `fd`, going on after short writes and interruptions.
Result<> WriteAll(int fd, std::string_view data);

// Raises this process's soft limit of open files to its hard limit, as servers do: the soft
// default (1,024 for a user) guards old select() code, which we have none of. Best effort.
void RaiseFileLimit();

// Creates `dir` and any missing parents with permissions 0700 whatever the creation mask;
// directories that exist keep theirs. A non-directory in the way is ENOTDIR.
Result<> MakeDirectories(const std::string& dir);

// Fault injection for the file-system steps that AtomicWrite and the configuration code take.
// Each step calls FaultPoint with its name and the path it acts on before it acts; a hook that
// returns an errno value makes the step fail with it. Tests use this to fail or kill the N-th
// step; the program itself installs no hook.
using FaultHook = std::function<int(std::string_view step, const std::string& path)>;
void SetFaultHook(FaultHook hook);
int FaultPoint(std::string_view step, const std::string& path);

}  // namespace common
