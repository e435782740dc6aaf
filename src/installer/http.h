#pragma once

// GitHub over HTTPS: one curl easy handle on the calling thread, driven through a multi handle
// so that a cancelled context wakes a blocked transfer at once, and redirects followed by our
// own policy rather than curl's.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "installer/reader.h"
#include "installer/release.h"

namespace installer {

struct transfer;
class response;

// One HTTP client for one Install call; its connections are reused by both requests. One
// request at a time.
class client {
 public:
  client();
  ~client();
  client(const client&) = delete;
  client& operator=(const client&) = delete;

 private:
  friend class response;
  friend common::Result<response> get(const common::Context::Ptr&, client&, std::string);
  std::unique_ptr<transfer> t_;
};

// The body of a 200 answer, read in pieces as it arrives. Destroying it closes the body
// (an unfinished transfer is abandoned with its connection).
class response final : public Reader {
 public:
  response(response&& other) noexcept;
  response& operator=(response&&) = delete;
  ~response() override;
  common::Result<std::size_t> Read(std::span<char> buffer) override;

 private:
  friend common::Result<response> get(const common::Context::Ptr&, client&, std::string);
  response(common::Context::Ptr ctx, client& c);
  common::Context::Ptr ctx_;
  client* client_;
  std::uint64_t waker_ = 0;
};

// One GET bound to `ctx` with our User-Agent and nothing else of ours; redirects go through
// redirectAllowed. Fails unless the final status is exactly 200.
common::Result<response> get(const common::Context::Ptr& ctx, client& c, std::string url);

// A writer that only counts: every write adds its length to `total` and reports the new total.
struct downloadProgress {
  std::int64_t total = 0;
  std::function<void(std::int64_t)> update;
  void Write(std::size_t n) {
    total += static_cast<std::int64_t>(n);
    update(total);
  }
};

// Downloads `a` to the new file `destination` (0600) in one pass through the file, SHA-256 and
// the optional byte counter, and checks its length and digest.
common::Result<> download(const common::Context::Ptr& ctx, client& c, const std::string& destination,
                          const std::function<void(std::int64_t)>& progress, const asset& a);

}  // namespace installer
