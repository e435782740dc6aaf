#include "relay/session.h"

#include <chrono>

// A request's part of its session: what the exchange cost goes to the usage record when the
// request ends, however it ended.
namespace relay {

session::request::request(sessionHost& host, exchangeClient& client)
    : owner(host), ex(host.upstreamLoop(), host.handles(), client), line(&host.settings().upstream) {}

session::request::~request() {
  const Record& record = owner.settings().record;
  if (!record) return;
  try {
    meter.end();
    Usage u;
    u.at = at;
    u.route = route.substr(RoutePrefix.size());
    u.model = meter.model().empty() && model ? model->model() : meter.model();
    u.outcome = !problem.empty()    ? Usage::Outcome::failed
                : meter.completed() ? Usage::Outcome::completed
                : state == answerState::delivered ? Usage::Outcome::answered
                                    : Usage::Outcome::cut;
    u.status = status;
    u.problem = problem;
    u.overBackup = line != &owner.settings().upstream;
    u.sent = ex.sent();
    u.received = ex.received();
    const auto since = [this](std::chrono::steady_clock::time_point t) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(t - began);
    };
    if (ex.firstByte()) u.firstByte = since(*ex.firstByte());
    u.duration = since(std::chrono::steady_clock::now());
    u.tokens = meter.tokens();
    record(std::move(u));
  } catch (...) {
    // Without memory for the record it is left out; the answer has gone its way regardless.
  }
}

}  // namespace relay
