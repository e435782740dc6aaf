/*
 * Formats the connection check as text and drives it from start to end. `Report` sends the
 * heading, then one line per finding as `Run` delivers it, then a closing line, which is the only
 * one passed with `last` set.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "common/text.h"
#include "doctor/checks.h"

namespace doctor {

// The separator goes in front of a part once there is text before it: "a" and "b" with ", " give
// "a, b".
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : std::string(separator)) + p;
  return out;
}

std::string ms(std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; }

std::string localTime(std::chrono::system_clock::time_point at, const char* format) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  ::localtime_r(&t, &local);
  // The heading's format fills 19 characters and the terminating zero; a longer format has to fit
  // these 32 bytes too, or the buffer's contents are undefined.
  char text[32];
  std::strftime(text, sizeof text, format, &local);
  return text;
}

std::string Format(const Finding& finding) {
  // A finding carries paths, proxy values, the CLI's version and the line's problem codes: what
  // a file or a program wrote is shown, never obeyed by the terminal it is printed on.
  const char* mark = !finding.ok ? "✗ " : finding.unchecked ? "? " : finding.note ? "! " : "✓ ";
  return mark + common::Escaped(finding.what) + " — " + common::Escaped(finding.why) + " — " +
         common::Escaped(finding.todo);
}

std::string Heading(std::chrono::system_clock::time_point at) {
  return "Orvane 连接助手 · 连接体检 · " + localTime(at, "%Y-%m-%d %H:%M:%S");
}

std::string Summary(int failed, int unchecked) {
  if (failed > 0) return "结果：" + std::to_string(failed) + " 项需要处理。";
  return unchecked == 0 ? "结果：全部通过。" : "结果：未发现问题，" + std::to_string(unchecked) + " 项未能检查。";
}

bool Report(const common::Context::Ptr& ctx, const Setup& setup,
            const std::function<void(const std::string& text, bool last)>& out) {
  out(Heading(std::chrono::system_clock::now()), false);
  int unchecked = 0;
  const auto failed = Run(ctx, setup, [&](const Finding& finding) {
    unchecked += finding.unchecked ? 1 : 0;
    out(Format(finding), false);
  });
  out(!failed || ctx->Done() ? "体检已取消。" : Summary(*failed, unchecked), true);
  // An empty result does not equal 0, so a run that gave no count returns false.
  return failed == 0;
}

std::string LoginShell() {
  // An unset or relative SHELL falls back to the user's password entry, and without one the result
  // is empty.
  if (const char* shell = std::getenv("SHELL"); shell != nullptr && shell[0] == '/') return shell;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_shell != nullptr) return pw->pw_shell;
  return {};
}

}  // namespace doctor
