#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "codex/config.h"
#include "codex/env.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/lines.h"
#include "relay/server.h"

namespace app {

// The user's saved choices, "settings.json" in the assistant directory.
struct Settings {
  std::string Endpoint;                 // one of the two lines; the mainland line by default
  std::string Model = "gpt-5.6-terra";  // the model id the user chose
  std::string LocalKey;                 // the secret the CLI presents to the relay
  bool AutoConnect = false;             // connect by itself at the next launch

  Settings();
  // The line the endpoint names: the one place the saved endpoint becomes a line (an unknown one
  // never loads, see LoadSettings).
  const common::Line& Line() const { return common::LineOr(Endpoint); }
  static constexpr auto Fields() {
    using common::Member;
    return std::tuple{Member("endpoint", &Settings::Endpoint), Member("model", &Settings::Model),
                      Member("local_key", &Settings::LocalKey), Member("auto_connect", &Settings::AutoConnect)};
  }
};

// New's failure over a settings file that does not decode or holds no known line or key: the
// code of that refusal.
inline constexpr std::string_view codeSettingsDamaged = "settings_damaged";

// The saved settings at `path`, the defaults when there is no file (the local key then empty).
common::Result<Settings> LoadSettings(const std::string& path);

using NotifyFunc = relay::Notify;
using SaveFunc = std::function<common::Result<>(std::string_view token)>;

// Who starts a connect. The user's own pick must be on the line's list before anything is
// written; a start the assistant makes by itself uses the saved model, which Codex may have
// picked, and that choice never keeps the relay from starting (ModelNotice says so instead).
enum class Origin { hand, automatic };

// The one owner of the connection state: the settings, the running relay and the handles of
// the Codex configuration and environment file. Every member may be called from any thread;
// Connect, Disconnect, Restore and Verify hold the lock from start to end, so no two of them
// touch Codex's files at once.
class Controller {
 public:
  // Loads (or defaults) the settings; writes nothing. Neither directory needs to exist.
  static common::Result<std::unique_ptr<Controller>> New(const std::string& assistantDir, const std::string& codexHome);
  ~Controller();

  app::Settings Settings() const;
  bool Connected() const;
  // Cancels a connect in progress (without waiting for the lock), then disconnects. A closed
  // controller refuses every later connect.
  void Close();

  // Checks the token and model against the line, starts the relay, saves the settings,
  // patches the Codex configuration and environment file and saves the token through `save`
  // (when given). Without a token to save, a reconnect whose settings and files already say it
  // all writes nothing. Every failure leaves no relay running. Ending `call` cuts the line check short
  // and the connect fails with codeGaveWay, having written nothing: so an automatic connect
  // gives way to the user's action that comes meanwhile.
  common::Result<> Connect(std::string_view token, std::string_view endpoint, std::string_view model,
                           const SaveFunc& save, Origin origin = Origin::hand,
                           const common::Context::Ptr& call = common::Context::Background());
  void Disconnect();
  // Stops the relay, turns auto-connect off and gives the Codex configuration and environment
  // file back.
  common::Result<> Restore();
  // Restore for a Codex configuration that another program changed, the way the user chose
  // (codex::Config::Resolve): the folder holding the replaced versions, empty when none were.
  common::Result<std::string> Resolve(codex::Resolution way);
  // The way past a provider entry that another program changed (codex::Config::ReplaceEntry): the
  // folder that keeps the file as it was.
  common::Result<std::string> ReplaceEntry();
  // The Codex configuration to read from: what differs, where replaced versions are kept.
  codex::ConfigView Configuration() const { return codex::ConfigView(config); }

  // Whether the Codex configuration still carries the patch (codex::Config::Verify).
  common::Result<> Verify() const;
  // Verify, then follow a model the user picked in Codex (its new-model offer, /model): the
  // settings take it, so the next connect writes it again; never a name holding a control
  // character (NUL included) or a bidirectional control. Gives a sentence for the user when
  // the line's model list, as the last connect saw it, lacks that model; empty otherwise.
  common::Result<std::string> Follow();
  // While connected with a model that the line's list lacks: the sentence that tells the user to
  // pick another in Codex. Empty otherwise.
  std::string ModelNotice() const;

  NotifyFunc Notify;  // handed to every relay; set once before the controller is shared
  relay::Record Record;  // the same, for each exchange's usage
  relay::LineNotice LineChanged;  // the same, for each change of the line that answers

 private:
  Controller() = default;
  common::Result<> writeSettings(const app::Settings& s) const;
  // Whether the settings file holds exactly what writeSettings(s) would write.
  bool settingsSay(const app::Settings& s) const;
  void stopLocked();
  std::string modelNoticeLocked() const;
  // Restore's steps, with `restoreConfig` giving the Codex configuration back.
  common::Result<> restoreWith(const std::function<common::Result<>()>& restoreConfig);

  mutable std::mutex mu;
  common::Context::Ptr ctx;
  common::Context::CancelFunc cancel;
  std::unique_ptr<relay::Server> server;
  codex::Config config;
  codex::Env env;
  app::Settings settings;
  std::string settingsPath;
  std::vector<std::string> lineModels;  // the line's list at the last connect
};

// A connect or an errand that meets the quit.
extern const std::string_view errQuitting;
// The code of a connect whose caller ended it before it wrote anything.
inline constexpr std::string_view codeGaveWay = "gave_way";

// Whether `token`, trimmed, has the service's form: its prefix, 7 to 1024 bytes, printable
// ASCII without spaces.
bool validToken(std::string_view trimmed);

}  // namespace app
