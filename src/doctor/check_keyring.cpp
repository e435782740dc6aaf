// The keyring that holds the token.
#include "common/settings.h"
#include "doctor/checks.h"

namespace doctor {
namespace {

// The token as it may be shown: its prefix and its last four characters.
std::string maskedToken(const std::string& token) {
  // A token must be at least eight characters longer than the prefix before its end is shown, so
  // four or more stay hidden: with a prefix of seven, a token of 15 shows 7 + 4 and hides 4. A
  // shorter one yields the configured prefix alone, with nothing taken from the token itself.
  const std::size_t prefix = common::settings::TokenPrefix.size();
  if (token.size() < prefix + 8) return std::string(common::settings::TokenPrefix) + "…";
  return token.substr(0, prefix) + "…" + token.substr(token.size() - 4);
}

}  // namespace

// With no keyring at all, the result in `token` is not consulted. Otherwise a token that was never
// saved is told apart from a failed read by its error code, because the user's next step differs:
// paste a token, or unlock the keyring.
Finding keyringFinding(platform::Keyring keyring, const common::Result<std::string>& token) {
  const std::string what = "系统钥匙串";
  if (keyring == platform::Keyring::none) {
    return {false, what, "没有桌面钥匙串，内核密钥环也不可用", "每次连接时通过标准输入传入 Token"};
  }
  const std::string where = keyring == platform::Keyring::kernel
                                ? "没有桌面钥匙串，使用内核密钥环（重启或数天未用后需重新输入）"
                                : "可以访问";
  if (token) return {true, what, where + "，已保存 Token " + maskedToken(*token), std::string(nothingToDo)};
  if (token.error().Code() == platform::codeTokenMissing) {
    return {false, what, where + "，但没有保存的 Token", "粘贴 Token 连接一次（命令行：orvane-assistant connect）"};
  }
  return {false, what, "无法读取（" + token.error().Message() + "）", "确认桌面钥匙串（如 gnome-keyring）已运行并解锁"};
}

}  // namespace doctor
