#include "app/controller.h"

#include <algorithm>

#include "app/paths.h"
#include "common/file.h"
#include "common/lines.h"
#include "common/settings.h"
#include "common/text.h"
#include "platform/local_key.h"
#include "relay/check.h"
#include "relay/server.h"

namespace app {
namespace {

using common::Fail;
using common::Result;

constexpr size_t maxToken = 1024;
// Four short members: a file past a mebibyte is not one the assistant wrote, and is not read.
constexpr size_t settingsLimit = 1 << 20;

const std::string& tokenMessage() {
  static const std::string m =
      "请填写仪表盘创建的完整 Token（" + std::string(common::settings::TokenPrefix) + " 开头）。";
  return m;
}

}  // namespace

const std::string_view errQuitting = "连接助手正在退出。";
constexpr std::string_view errCancelled = "连接已取消。";

Settings::Settings() : Endpoint(common::Lines()[0].endpoint) {}

bool validToken(std::string_view t) {
  // Printable ASCII only: a NUL would cut the token in curl's header while the relay refuses
  // it whole, and control bytes or other encodings have no place in a header value.
  return t.size() >= 7 && t.size() <= maxToken && t.starts_with(common::settings::TokenPrefix) &&
         std::ranges::all_of(t, [](char c) { return c > ' ' && c < '\x7f'; });
}

Result<std::unique_ptr<Controller>> Controller::New(const std::string& assistantDir, const std::string& codexHome) {
  std::unique_ptr<Controller> c(new Controller());
  std::tie(c->ctx, c->cancel) = common::Context::WithCancel(common::Context::Background());
  const Paths paths{assistantDir, codexHome};
  c->settingsPath = paths.Settings();
  c->config = paths.Config();
  c->env = paths.Env();

  auto loaded = LoadSettings(c->settingsPath);
  if (!loaded) {
    c->cancel();
    return std::unexpected(loaded.error());
  }
  c->settings = std::move(*loaded);
  if (c->settings.LocalKey.empty()) {
    auto key = platform::NewLocalKey();
    if (!key) {
      c->cancel();
      return Fail("创建本机连接凭据失败，请重新启动。");
    }
    c->settings.LocalKey = std::move(*key);
  }
  return c;
}

Result<app::Settings> LoadSettings(const std::string& path) {
  const auto text = common::ReadRecord(path, settingsLimit, "读取助手设置失败，请检查文件权限。");
  if (!text) return std::unexpected(text.error());
  app::Settings settings;
  if (*text && (!common::Unmarshal(**text, settings) || !relay::ValidEndpoint(settings.Endpoint) ||
                settings.LocalKey.size() < relay::MinLocalKey)) {
    return Fail(common::Error::Problem(std::string(codeSettingsDamaged),
                                       "助手设置文件需要修复，请保留 settings.json 与 codex-backup.json 后联系支持。"));
  }
  return settings;
}

Controller::~Controller() { Close(); }

app::Settings Controller::Settings() const {
  std::lock_guard lock(mu);
  return settings;
}

bool Controller::Connected() const {
  std::lock_guard lock(mu);
  return server != nullptr;
}

void Controller::Close() {
  cancel();
  Disconnect();
}

void Controller::stopLocked() {
  if (!server) return;
  server->Stop();
  server.reset();
}

void Controller::Disconnect() {
  std::lock_guard lock(mu);
  stopLocked();
}

Result<> Controller::writeSettings(const app::Settings& s) const {
  return common::AtomicWrite(settingsPath, common::Marshal(s));
}

bool Controller::settingsSay(const app::Settings& s) const {
  const auto text = common::ReadRecord(settingsPath, settingsLimit, "");
  return text && *text && **text == common::Marshal(s);
}

Result<> Controller::Connect(std::string_view token, std::string_view endpoint, std::string_view model,
                             const SaveFunc& save, Origin origin, const common::Context::Ptr& call) {
  std::lock_guard lock(mu);
  if (ctx->Done()) return Fail(std::string(errQuitting));
  if (server) return Fail("请先断开，再更改连接设置。");

  const auto trimmedToken = common::TrimSpace(token);
  if (!validToken(trimmedToken)) return Fail(tokenMessage());

  // The line check is the step that may wait long; nothing is written before it ends.
  const auto [checking, cut] = common::Context::WithCancel(ctx);
  const auto hook = call->OnDone(cut);
  const auto models = relay::Check(checking, endpoint, trimmedToken);
  call->RemoveOnDone(hook);
  cut();
  if (call->Done() && !ctx->Done()) return Fail(common::Error::Problem(std::string(codeGaveWay), std::string(errCancelled)));
  if (!models) return std::unexpected(models.error());
  const auto trimmedModel = common::TrimSpace(model);
  if (origin == Origin::hand && std::find(models->begin(), models->end(), trimmedModel) == models->end()) {
    return Fail("当前线路未提供所选模型，请在仪表盘核对模型名称后重新连接。");
  }
  if (ctx->Done()) return Fail(std::string(errCancelled));

  auto started = relay::Start(endpoint, trimmedToken, settings.LocalKey, Notify, Record, LineChanged);
  if (!started) return std::unexpected(started.error());
  // Every way out from here that does not commit stops this relay.
  std::unique_ptr<relay::Server> relay = std::move(*started);
  const auto fail = [&](common::Error e) -> Result<> {
    relay->Stop();
    return std::unexpected(std::move(e));
  };

  app::Settings next = settings;
  next.Endpoint = std::string(endpoint);
  next.Model = std::string(trimmedModel);
  next.AutoConnect = true;
  // The settings go down with auto-connect off before the patch, so that a crash midway never
  // leaves auto-connect on over a half-done patch. A reconnect with nothing to write has no
  // midway: the settings file already says this connection with auto-connect on, Codex's two
  // files already carry it and there is no token to save. Its two settings writes would leave the
  // same bytes, and a crash between them only auto-connect off over a whole patch: so the
  // reconnect skips them and writes nothing at all.
  const bool unchanged =
      !save && settingsSay(next) && config.Carries(relay->BaseURL(), next.LocalKey, next.Model) && env.Applied();
  if (!unchanged) {
    next.AutoConnect = false;
    if (!writeSettings(next)) return fail(common::Error("保存助手设置失败，请检查文件权限。"));
    if (auto r = config.Apply(relay->BaseURL(), next.LocalKey, next.Model); !r) return fail(r.error());
    if (auto r = env.Apply(); !r) return fail(r.error());
    if (save && !save(trimmedToken)) {
      return fail(common::Error("系统凭据保存失败。请检查钥匙串或凭据管理器后重试，或点击恢复原配置。"));
    }
  }
  if (ctx->Done()) return fail(common::Error(std::string(errCancelled)));
  next.AutoConnect = true;
  if (!unchanged && !writeSettings(next)) return fail(common::Error("保存自动连接设置失败，请检查文件权限。"));

  settings = std::move(next);
  server = std::move(relay);
  lineModels = std::move(*models);
  return {};
}

Result<> Controller::Restore() {
  return restoreWith([this] { return config.Restore(); });
}

Result<std::string> Controller::Resolve(codex::Resolution way) {
  std::string kept;
  const auto restored = restoreWith([&]() -> Result<> {
    auto folder = config.Resolve(way);
    if (!folder) return std::unexpected(folder.error());
    kept = std::move(*folder);
    return {};
  });
  if (!restored) return std::unexpected(restored.error());
  return kept;
}

Result<> Controller::restoreWith(const std::function<Result<>()>& restoreConfig) {
  std::lock_guard lock(mu);
  stopLocked();
  settings.AutoConnect = false;
  if (!writeSettings(settings)) return Fail("关闭自动连接失败，请检查文件权限后再次恢复配置。");
  // The two files are independent: the environment file comes back even when the
  // configuration cannot.
  const auto restored = restoreConfig();
  const auto envRestored = env.Restore();
  return restored ? envRestored : restored;
}

Result<std::string> Controller::ReplaceEntry() {
  std::lock_guard lock(mu);
  return config.ReplaceEntry();
}

Result<> Controller::Verify() const {
  std::lock_guard lock(mu);
  return config.Verify();
}

Result<std::string> Controller::Follow() {
  std::lock_guard lock(mu);
  if (auto r = config.Verify(); !r) return std::unexpected(r.error());
  const auto chosen = config.Model();
  if (!chosen || !*chosen || **chosen == settings.Model) return std::string();
  // A name that no front end could show as it is (a NUL would cut it short in the window's field,
  // other controls turn into escapes) is left where it is and not taken.
  if (common::Escaped(**chosen) != **chosen) return std::string();
  app::Settings next = settings;
  next.Model = **chosen;
  // Not saved now: the next tick tries again.
  if (!writeSettings(next)) return std::string();
  settings = std::move(next);
  return modelNoticeLocked();
}

std::string Controller::ModelNotice() const {
  std::lock_guard lock(mu);
  return server ? modelNoticeLocked() : std::string();
}

std::string Controller::modelNoticeLocked() const {
  if (lineModels.empty() || std::ranges::find(lineModels, settings.Model) != lineModels.end()) return std::string();
  return "Codex 已改用模型 " + common::Escaped(settings.Model) + "，但当前线路未提供该模型。" +
         relay::PickAnotherModel(lineModels);
}

}  // namespace app
