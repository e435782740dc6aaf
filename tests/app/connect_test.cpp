// Connect, Disconnect, Restore and Close with the real relay in front of a TLS upstream that
// plays the mainland line, and a real Codex home in a temporary directory.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "app/controller.h"
#include "app/paths.h"
#include "codex/config.h"
#include "common/settings.h"
#include "relay/relay_client.h"
#include "support/fault.h"
#include "support/temp_dir.h"
#include "support/tls_upstream.h"

namespace {

using namespace std::chrono_literals;
using testing_relay::Client;

// Well formed, so a failure in a test that uses it comes from somewhere other than the form check;
// the test of malformed tokens builds its own.
const std::string token = "sk-orv-0123456789";
// The upstream lists three names, yet the notices expected below offer gpt-5.6-terra and gpt-x and
// leave o3 out. A change to this list therefore changes those sentences too.
const std::string modelList = R"({"data":[{"id":"gpt-5.6-terra"},{"id":"gpt-x"},{"id":"o3"}]})";
// One sentence covers every malformed token in the table below, whatever is wrong with it.
const std::string tokenMessage = "请填写仪表盘创建的完整 Token（sk-orv- 开头）。";

// Whether nothing listens on the relay's port.
bool relayStopped() {
  // Probes with a connection of its own, so the answer comes from the port and not from the
  // controller's idea of its state.
  Client c(17861);
  return !c.connected();
}

// Each test gets its own upstream, directory and controller. Members are destroyed in reverse
// order: the controller goes first, while the directory and the upstream still exist, and the
// upstream goes before the answer function that its handler calls.
class ConnectTest : public ::testing::Test {
 protected:
  // Creating the controller is a fatal check, so a test body never runs with a null controller.
  // Neither directory exists yet, and New creates none.
  void SetUp() override {
    auto c = app::Controller::New(dir / "assistant", dir / "codex");
    ASSERT_TRUE(c);
    controller = std::move(*c);
  }

  // What the line answers; tests replace it.
  std::function<support::Reply(const support::UpstreamRequest&)> answer = [](const support::UpstreamRequest& r) {
    // The model check asks for this target and reads the list; other calls get a plain JSON
    // success.
    if (r.target == "/v1/models") return support::replyWith(200, modelList, {{"Content-Type", "application/json"}});
    return support::replyWith(200, R"({"ok":true})", {{"Content-Type", "application/json"}});
  };
  // The handler looks up answer at each request instead of holding a copy, so a test can assign a
  // new answer after the upstream has started.
  support::TlsUpstream line{[this](const support::UpstreamRequest& r) { return answer(r); },
                            support::linePort(common::settings::MainlandLine)};

  // What the save step was given, in order. An empty list shows that a connect failed before it
  // got as far as saving the token.
  std::vector<std::string> saved;
  // Stands in for the system keyring and succeeds. Tests assign another function here to fail the
  // step or to act in the middle of a connect.
  app::SaveFunc save = [this](std::string_view t) -> common::Result<> {
    saved.emplace_back(t);
    return {};
  };

  // Passes whatever save holds at the time of the call, and leaves the origin at its default,
  // which the tests use as a connect by hand.
  common::Result<> connect(const std::string& t = token, const std::string& model = "gpt-5.6-terra") {
    return controller->Connect(t, common::settings::MainlandLine, model, save);
  }
  std::string settingsFile() const { return support::readFile(dir / "assistant/settings.json"); }
  // A file that is missing or cannot be parsed records a test failure and gives default settings;
  // a fatal assertion cannot be used in a function that returns a value.
  app::Settings settingsOnDisk() const {
    app::Settings s;
    EXPECT_TRUE(common::Unmarshal(settingsFile(), s));
    return s;
  }
  std::string config() const { return support::readFile(dir / "codex/config.toml"); }

  // Declared before the controller, so it outlives the controller that works in it.
  support::TempDir dir;
  std::unique_ptr<app::Controller> controller;
};

// Turns both outcomes into text, so that one comparison checks them and a failing test prints the
// message that came instead.
std::string message(const common::Result<>& r) { return r ? "success" : r.error().Message(); }

TEST_F(ConnectTest, SuccessLeavesARunningRelayAPatchedConfigAndTheTokenSaved) {
  // Token and model come with white space around them, as after a paste. The checks below expect
  // both trimmed wherever they arrive: the save step, the settings, Codex's configuration and the
  // upstream header.
  ASSERT_EQ(message(connect(" " + token + "\r\n", " gpt-x ")), "success");
  EXPECT_TRUE(controller->Connected());
  EXPECT_EQ(saved, std::vector<std::string>{token});

  const auto s = settingsOnDisk();
  EXPECT_EQ(s.Endpoint, common::settings::MainlandLine);
  EXPECT_EQ(s.Model, "gpt-x");
  EXPECT_TRUE(s.AutoConnect);
  // The key in the file must be the one in memory, since Codex authenticates to the relay with it
  // and the next start reads it from here.
  EXPECT_EQ(s.LocalKey, controller->Settings().LocalKey);
  EXPECT_EQ(controller->Settings().Model, "gpt-x");
  // The file holds the local key, so it is readable and writable by its owner alone.
  EXPECT_EQ(support::mode(dir / "assistant/settings.json"), 0600u);

  EXPECT_EQ(message(controller->Verify()), "success");
  EXPECT_NE(config().find("model = 'gpt-x'"), std::string::npos);
  // Codex is given the local key and not the user's token; the relay swaps one for the other, as
  // the upstream requests below show.
  EXPECT_NE(config().find("experimental_bearer_token = '" + s.LocalKey + "'"), std::string::npos);

  // The relay answers the CLI's call with the user's trimmed token upstream.
  Client cli(17861);
  // The client presents the local key, while the upstream must see the token in its place.
  ASSERT_TRUE(cli.send(testing_relay::request("GET", "/v1/models", "127.0.0.1:17861", "Bearer " + s.LocalKey)));
  EXPECT_EQ(cli.read().status, 200);
  const auto requests = line.requests();
  ASSERT_EQ(requests.size(), 2u);  // the model check, then the CLI's call
  for (const auto& r : requests) EXPECT_EQ(r.values("Authorization"), std::vector<std::string>{"Bearer " + token});

  // Disconnecting stops the relay but leaves Codex's configuration patched, so Verify still
  // succeeds afterwards.
  controller->Disconnect();
  EXPECT_TRUE(relayStopped());
  EXPECT_TRUE(settingsOnDisk().AutoConnect);  // the next launch connects again
  EXPECT_EQ(message(controller->Verify()), "success");
}

TEST_F(ConnectTest, TokensOfTheWrongFormNeverReachTheNetwork) {
  // The prefix has 7 bytes, so 1018 more make 1025, one over the longest accepted. The token with
  // a NUL is built with an explicit length, because a plain C string would end before the NUL and
  // leave a well-formed token. Literals are split after an escape where the digits that follow
  // would otherwise be read as part of it.
  const std::string cases[] = {
      "sk-orv-01 23", "sk-orv", "sk-orv-" + std::string(1018, 'a'), "sk-abc-0123456789", "sk-orv-a\tb", "", "   ",
      std::string("sk-orv-0123\0" "456789", 17), "sk-orv-0123\x1b" "[2J456", "sk-orv-0123\x7f" "456",
      "sk-orv-0123\xe4\xb8\xad" "456", "sk-orv-0123\xff" "456",
  };
  for (const auto& t : cases) {
    // Spaces at the ends are trimmed, so the token of three spaces ends up refused like the empty
    // one.
    EXPECT_EQ(message(connect(t)), tokenMessage) << t;
  }
  EXPECT_EQ(message(connect("sk-orv-" + std::string(1017, 'a'))), "success");  // 1024 bytes in all
  controller->Disconnect();
  // The single request is the model check of the accepted token; the refused ones caused none.
  EXPECT_EQ(line.requests().size(), 1u);
}

// A model picked in Codex is the user's choice: the settings follow it (so the next connect
// writes it again), and a model the line did not list is told at once; the relay stays up.
TEST_F(ConnectTest, AModelPickedInCodexIsFollowed) {
  ASSERT_TRUE(connect());
  // Edits the configuration as Codex would. The quoted name is 15 bytes long and is looked up as
  // the assistant wrote it, so this works once per connect; the second pick below has its own
  // replacement.
  const auto pick = [this](const std::string& model) {
    std::string text = config();
    text.replace(text.find("'gpt-5.6-terra'"), 15, "'" + model + "'");
    support::writeFile(dir / "codex/config.toml", text);
  };
  const auto follow = controller->Follow();
  ASSERT_TRUE(follow);
  // An empty string means there is nothing to tell the user. It is a success, unlike an error from
  // reading the file.
  EXPECT_EQ(*follow, "");  // nothing picked yet

  pick("gpt-x");
  auto listed = controller->Follow();
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(*listed, "");
  EXPECT_EQ(controller->Settings().Model, "gpt-x");
  // The choice must reach memory and disk alike: a start reads the file, and a front end asks the
  // controller.
  EXPECT_EQ(settingsOnDisk().Model, "gpt-x");
  // Following rewrites the settings file, and that write must not lose the auto-connect flag.
  EXPECT_TRUE(settingsOnDisk().AutoConnect);

  std::string text = config();
  text.replace(text.find("'gpt-x'"), 7, "'gpt-7-codex'");
  support::writeFile(dir / "codex/config.toml", text);
  auto unlisted = controller->Follow();
  ASSERT_TRUE(unlisted) << unlisted.error().Message();
  // The unlisted model gives a notice, not an error, because the relay still works and the user
  // can pick again in Codex.
  EXPECT_EQ(*unlisted, "Codex 已改用模型 gpt-7-codex，但当前线路未提供该模型。线路提供的模型：gpt-5.6-terra、gpt-x。请在终端的 Codex 中用 /model，或在 IDE 扩展的模型选择器中改选其中之一。");
  // The choice is saved although the line lacks it, so that settings and Codex's file agree.
  EXPECT_EQ(settingsOnDisk().Model, "gpt-7-codex");
  EXPECT_EQ(*controller->Follow(), "");  // told once
  EXPECT_TRUE(controller->Connected());
}

// A name that a front end could not show as it is stays in Codex's file and is not taken: a
// NUL would cut it short in the window's field while settings.json kept it whole.
TEST_F(ConnectTest, AModelNameWithControlsIsNotFollowed) {
  ASSERT_TRUE(connect());
  // Each name goes into a fresh copy of this text, since the replacement looks for the model that
  // the connect wrote.
  const std::string patched = config();
  // Raw literals keep the backslashes, so the file holds TOML escapes and stays valid text; the
  // controls appear only when the value is parsed. The names hold a NUL, an escape character and
  // two Unicode direction controls.
  for (const std::string name : {R"("gpt-x\u0000y")", R"("gpt-x\u001b[2J")", R"("gpt-\u202Ex")", R"("gpt-\u2066x")"}) {
    std::string text = patched;
    text.replace(text.find("'gpt-5.6-terra'"), 15, name);
    support::writeFile(dir / "codex/config.toml", text);
    const auto follow = controller->Follow();
    ASSERT_TRUE(follow) << name << ": " << follow.error().Message();
    // Neither a notice nor an error: the name is passed over in silence.
    EXPECT_EQ(*follow, "") << name;
    EXPECT_EQ(controller->Settings().Model, "gpt-5.6-terra") << name;
    EXPECT_EQ(settingsOnDisk().Model, "gpt-5.6-terra") << name;
  }
  EXPECT_TRUE(controller->Connected());
}

// A start the assistant makes by itself uses the saved model, which Codex may have picked: one the
// line lacks never stops the relay, and the notice says so while connected. The user's own pick
// must be on the list before anything is written.
TEST_F(ConnectTest, OnlyAConnectByHandIsRefusedAModelTheLineLacks) {
  // One controller runs through the rows, and their order matters: the refused connect comes
  // first, and the last row checks that the notice of the row before it does not linger.
  const struct {
    const char* name;
    app::Origin origin;
    std::string model;
    std::string outcome;
    std::string notice;
  } cases[] = {
      {"by hand, unlisted", app::Origin::hand, "gpt-7-codex", "当前线路未提供所选模型，请在仪表盘核对模型名称后重新连接。", ""},
      {"automatic, unlisted", app::Origin::automatic, "gpt-7-codex", "success",
       "Codex 已改用模型 gpt-7-codex，但当前线路未提供该模型。线路提供的模型：gpt-5.6-terra、gpt-x。请在终端的 Codex 中用 /model，或在 IDE 扩展的模型选择器中改选其中之一。"},
      {"automatic, listed", app::Origin::automatic, "gpt-x", "success", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message(controller->Connect(token, common::settings::MainlandLine, c.model, save, c.origin)), c.outcome);
    EXPECT_EQ(controller->ModelNotice(), c.notice);
    // Just one flag decides the rest of the row: success means connected with the port open,
    // refusal means neither.
    EXPECT_EQ(controller->Connected(), c.outcome == "success");
    EXPECT_EQ(relayStopped(), c.outcome != "success");
    if (controller->Connected()) {
      // The unlisted model is written to Codex's configuration as well when the start is
      // automatic.
      EXPECT_NE(config().find("model = '" + c.model + "'"), std::string::npos);
    }
    // Also reached after the refused row, so disconnecting without a connection must do nothing
    // harmful.
    controller->Disconnect();
    EXPECT_EQ(controller->ModelNotice(), "");  // only while connected
  }
  // A refusal of the token is one still.
  answer = [](const support::UpstreamRequest&) { return support::replyWith(401, "{}"); };
  // An automatic start overlooks a missing model, not a refused token: the same origin and model
  // now fail with the token's message.
  EXPECT_EQ(message(controller->Connect(token, common::settings::MainlandLine, "gpt-7-codex", save, app::Origin::automatic)),
            "Token 已失效，请在仪表盘创建 Token 后重新连接。");
}

TEST_F(ConnectTest, ConnectWhileConnectedLeavesTheRelayAlone) {
  ASSERT_TRUE(connect());
  // The second connect fails with a message, and the checks after it show that the first relay was
  // neither stopped nor replaced.
  EXPECT_EQ(message(connect()), "请先断开，再更改连接设置。");
  EXPECT_TRUE(controller->Connected());
  EXPECT_FALSE(relayStopped());
}

// Failures up to the relay start change nothing at all.
TEST_F(ConnectTest, EarlyFailuresLeaveEverythingAsItWas) {
  struct Case {
    const char* name;
    support::Reply reply;
    std::string model;
    std::string expected;
  };
  // The last row shows that names are compared byte for byte: gpt-x is listed, GPT-X is not.
  const Case cases[] = {
      {"refused token", support::replyWith(401, "{}"), "gpt-x", "Token 已失效，请在仪表盘创建 Token 后重新连接。"},
      {"model not listed", support::replyWith(200, modelList), "gpt-y",
       "当前线路未提供所选模型，请在仪表盘核对模型名称后重新连接。"},
      {"model in other letter case", support::replyWith(200, modelList), "GPT-X",
       "当前线路未提供所选模型，请在仪表盘核对模型名称后重新连接。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaced on each pass, so the upstream gives the reply of the current row.
    answer = [&](const support::UpstreamRequest&) { return c.reply; };
    EXPECT_EQ(message(connect(token, c.model)), c.expected);
    EXPECT_FALSE(controller->Connected());
    EXPECT_TRUE(relayStopped());
    // Not even the directories are made: the first write comes after the token and the model have
    // been accepted and the relay has started.
    EXPECT_FALSE(support::exists(dir / "assistant"));
    EXPECT_FALSE(support::exists(dir / "codex"));
    EXPECT_TRUE(saved.empty());
  }
  // The line must match a known one exactly; a trailing slash is enough to have it refused.
  EXPECT_EQ(message(controller->Connect(token, std::string(common::settings::MainlandLine) + "/", "gpt-x", save)),
            "请选择国内或国际线路。");
}

TEST_F(ConnectTest, SettingsThatCannotBeWrittenStopTheRelayBeforeTheConfigIsTouched) {
  // A plain file in the directory's place makes the settings write fail without a fault hook. It
  // is the first write of a connect, so the checks below expect no trace of the later steps.
  support::writeFile(dir / "assistant", "a file where the assistant directory should be");
  EXPECT_EQ(message(connect()), "保存助手设置失败，请检查文件权限。");
  EXPECT_TRUE(relayStopped());
  EXPECT_FALSE(support::exists(dir / "codex/config.toml"));
  EXPECT_TRUE(saved.empty());
  EXPECT_FALSE(controller->Connected());
}

TEST_F(ConnectTest, AConfigChangedByAnotherToolStopsTheConnectAfterTheSettingsWrite) {
  std::filesystem::create_directories(dir / "codex");
  // A provider entry under the assistant's own name, with no backup that accounts for it, is taken
  // as somebody else's work.
  const std::string theirs = "[model_providers.orvane_assistant]\nname = \"another tool\"\n";
  support::writeFile(dir / "codex/config.toml", theirs);
  EXPECT_EQ(message(connect(token, "gpt-x")), std::string(codex::errConfigChanged));
  EXPECT_TRUE(relayStopped());
  EXPECT_EQ(config(), theirs);
  EXPECT_TRUE(saved.empty());
  const auto s = settingsOnDisk();
  // The settings write comes before the patch, so the file already names the new model.
  // Auto-connect is off in it, and so the next start does not try a connect that never finished.
  EXPECT_EQ(s.Model, "gpt-x");
  EXPECT_FALSE(s.AutoConnect);
  EXPECT_EQ(controller->Settings().Model, "gpt-5.6-terra");  // memory is unchanged
}

// The environment file is written right after the configuration; when it cannot be, the
// connect fails with its message before the token is saved, and no relay is left.
TEST_F(ConnectTest, AnEnvironmentFileThatCannotBeWrittenStopsTheConnect) {
  const std::string envPath = dir / "codex/.env";
  // The second row runs in the home the first one left: the configuration is patched already and
  // no .env exists, which is why a directory of that name can be created.
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string expected;
  } cases[] = {
      {"a failing write", [] {}, "写入 Codex 环境文件（.env）失败，请检查文件权限。"},
      {"a directory named .env", [&] { std::filesystem::create_directories(envPath); },
       "读取 Codex 环境文件（.env）失败，请检查文件权限与文件类型。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // The hook sees each file step with its path and returns the error to fail it with, or 0 to
    // let it go on. In the second row reading .env fails first, so the rename is not reached.
    support::FaultGuard guard([&](std::string_view step, const std::string& path) {
      return step == "rename" && path == envPath ? EIO : 0;
    });
    EXPECT_EQ(message(connect()), c.expected);
    EXPECT_TRUE(relayStopped());
    EXPECT_FALSE(controller->Connected());
    EXPECT_TRUE(saved.empty());
    EXPECT_FALSE(settingsOnDisk().AutoConnect);
  }
}

TEST_F(ConnectTest, ConnectAddsTheProxyBypassAndRestoreGivesTheEnvironmentFileBack) {
  const std::string envPath = app::Paths{dir / "assistant", dir / "codex"}.Env().Path;
  ASSERT_EQ(envPath, dir / "codex/.env");
  // No value stands for a file that does not exist. The other original has no newline at its end,
  // so the added line must not be glued to it.
  const std::optional<std::string> originals[] = {std::nullopt, "OPENAI_ORG=me"};
  for (const auto& original : originals) {
    SCOPED_TRACE(original.value_or("no .env"));
    if (original) support::writeFile(envPath, *original);
    ASSERT_EQ(message(connect()), "success");
    // The newline in front proves that the entry begins a line of its own. Its last part refers to
    // the earlier value, which keeps the user's own exceptions.
    EXPECT_NE(support::readFile(envPath).find("\nNO_PROXY=127.0.0.1,localhost,::1,${NO_PROXY}\n"),
              std::string::npos);
    ASSERT_EQ(message(controller->Restore()), "success");
    // Compares existence and content together: a file that was not there must be gone again, and
    // an empty one would not do.
    EXPECT_EQ(support::exists(envPath) ? std::optional(support::readFile(envPath)) : std::nullopt, original);
    EXPECT_FALSE(support::exists(dir / "assistant/codex-env-backup.json"));
  }
}

// A reconnect writes what changed and nothing else: with the same settings, Codex's files as the
// last connect left them and the token read from the keyring (no save step), not one file. The
// crash-safe order (settings with auto-connect off first) still holds whenever anything is written.
TEST_F(ConnectTest, AReconnectWritesOnlyWhatChanged) {
  const std::string configPath = dir / "codex/config.toml";
  const std::string envPath = dir / "codex/.env";
  // Leaves the settings as a connect broken off after its first settings write would: complete,
  // with auto-connect off.
  const auto autoConnectOff = [this] {
    auto s = settingsOnDisk();
    s.AutoConnect = false;
    support::writeFile(dir / "assistant/settings.json", common::Marshal(s));
  };
  using names = std::set<std::string>;
  // The set in each row names the files that the second connect may replace. A set counts
  // settings.json once even when it is written twice, first with auto-connect off and then on.
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string model;
    bool tokenTyped;  // a save step is given
    names written;
    std::string outcome = "success";
  } cases[] = {
      {"the same settings, the keyring's token", [] {}, "gpt-5.6-terra", false, {}},
      {"the same settings, a typed token", [] {}, "gpt-5.6-terra", true, {"settings.json"}},
      {"another model", [] {}, "gpt-x", false, {"settings.json", "codex-backup.json", "config.toml"}},
      {"auto-connect left off", autoConnectOff, "gpt-5.6-terra", false, {"settings.json"}},
      {"the .env lines taken out", [&] { std::filesystem::remove(envPath); }, "gpt-5.6-terra", false,
       {"settings.json", "codex-env-backup.json", ".env"}},
      {"an unmanaged key added in config.toml", [&] { support::writeFile(configPath, config() + "\n[tui]\nnotifications = true\n"); },
       "gpt-5.6-terra", false, {"settings.json", "codex-backup.json"}},
      {"config.toml changed by another tool",
       [&] {
         std::string text = config();
         // The value belongs to the assistant's own provider table, so this is a conflict. The
         // settings file is still written, because its first write precedes the patch.
         text.replace(text.find("wire_api = 'responses'"), 22, "wire_api = 'chat'");
         support::writeFile(configPath, text);
       },
       "gpt-5.6-terra", false, {"settings.json"}, std::string(codex::errConfigChanged)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row starts from a finished connect with the default model, which also undoes the model
    // change of an earlier row.
    ASSERT_EQ(message(connect()), "success");
    controller->Disconnect();
    c.arrange();
    // The preparing connect saved the token too; without this the count below would be one too
    // high.
    saved.clear();
    names written;
    {
      support::FaultGuard guard([&](std::string_view step, const std::string& path) {
        // Files are replaced by renaming, so the renamed paths tell which ones were written.
        // Returning 0 lets each step succeed.
        if (step == "rename") written.insert(std::filesystem::path(path).filename());
        return 0;
      });
      // An empty save function says that the token came from the keyring and need not be stored
      // again.
      EXPECT_EQ(message(controller->Connect(token, common::settings::MainlandLine, c.model,
                                            c.tokenTyped ? save : app::SaveFunc(), app::Origin::automatic)),
                c.outcome);
    }
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(saved.size(), c.tokenTyped ? 1u : 0u);
    EXPECT_EQ(controller->Connected(), c.outcome == "success");
    // A failed connect must leave auto-connect off, even though the preparing connect had turned
    // it on.
    EXPECT_EQ(settingsOnDisk().AutoConnect, c.outcome == "success");
    EXPECT_EQ(settingsOnDisk().Model, c.model);
    controller->Disconnect();
    if (c.outcome != "success") {
      // Settles the conflict in favour of the original, and must succeed with no relay running.
      ASSERT_TRUE(controller->Resolve(codex::Resolution::original));
    }
  }
}

TEST_F(ConnectTest, AFailedTokenSaveLeavesThePatchForRestore) {
  // Fails the step between the patch and the last settings write.
  save = [](std::string_view) -> common::Result<> { return common::Fail("keyring locked"); };
  EXPECT_EQ(message(connect()), "系统凭据保存失败。请检查钥匙串或凭据管理器后重试，或点击恢复原配置。");
  EXPECT_TRUE(relayStopped());
  EXPECT_FALSE(settingsOnDisk().AutoConnect);
  // The patch is not rolled back, so Verify accepts the configuration; the message offers a retry
  // or a restore.
  EXPECT_EQ(message(controller->Verify()), "success");  // patched, pointing at the stopped relay
  EXPECT_FALSE(controller->Connected());
}

TEST_F(ConnectTest, TheSecondSettingsWriteFailing) {
  int renames = 0;
  const std::string settingsPath = dir / "assistant/settings.json";
  // A connect replaces settings.json twice. The counter moves for that path alone, since the
  // conditions before it are tested first, and the error hits the second replacement, the one that
  // turns auto-connect on.
  support::FaultGuard guard([&](std::string_view step, const std::string& path) {
    return step == "rename" && path == settingsPath && ++renames == 2 ? EIO : 0;
  });
  EXPECT_EQ(message(connect()), "保存自动连接设置失败，请检查文件权限。");
  EXPECT_TRUE(relayStopped());
  // The failed rename leaves the first version in place, with auto-connect off.
  EXPECT_FALSE(settingsOnDisk().AutoConnect);
  EXPECT_EQ(saved, std::vector<std::string>{token});
  EXPECT_FALSE(controller->Connected());
}

// A quit that arrives after the model check is caught before the last write.
TEST_F(ConnectTest, CloseDuringTheConnectCancelsIt) {
  std::thread closer;
  std::atomic<bool> closing = false;
  // Runs inside the connect, which holds the lock. Close must therefore run on a second thread:
  // called or joined here, it would wait for a connect that waits for it.
  save = [&](std::string_view t) -> common::Result<> {
    saved.emplace_back(t);
    closer = std::thread([&] {
      closing = true;
      controller->Close();  // cancels at once, then waits for the connect to let go of the lock
    });
    while (!closing) std::this_thread::yield();
    // The flag shows only that the thread has begun; the pause gives Close time to cancel before
    // the connect goes on.
    std::this_thread::sleep_for(100ms);
    return {};
  };
  EXPECT_EQ(message(connect()), "连接已取消。");
  // Joined after the connect has returned, when Close can take the lock and finish.
  closer.join();
  EXPECT_TRUE(relayStopped());
  EXPECT_FALSE(settingsOnDisk().AutoConnect);
  EXPECT_EQ(saved.size(), 1u);
  // Closing is final: a later connect is refused with a message of its own and not run again.
  EXPECT_EQ(message(connect()), "连接助手正在退出。");
  controller->Close();  // a second close is harmless
}

TEST_F(ConnectTest, CloseAbortsAConnectWaitingOnASlowModelCheck) {
  std::promise<void> release;
  auto released = release.get_future().share();
  // The upstream takes the request and holds its reply until released. The limit of 30 seconds
  // ends the wait should the test fail on its way to the release.
  answer = [&](const support::UpstreamRequest&) {
    return support::Reply{{support::ReplyStep{"", [released] { released.wait_for(30s); }}}, true};
  };
  auto connecting = std::async(std::launch::async, [&] { return connect(); });
  // Waits up to 5 seconds, 500 times 10 ms, until the request has arrived, so that Close meets a
  // connect already waiting on the network.
  for (int i = 0; i < 500 && line.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(line.requests().size(), 1u);

  const auto started = std::chrono::steady_clock::now();
  controller->Close();
  // The reply is still held back here, so a quick return shows that Close broke off the request
  // and did not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  // Taken before the release, so the connect has to end without the upstream's answer.
  const auto result = connecting.get();
  release.set_value();
  EXPECT_FALSE(result);
  EXPECT_TRUE(relayStopped());
  EXPECT_FALSE(support::exists(dir / "assistant/settings.json"));
}

TEST_F(ConnectTest, RestoreWhileConnectedGivesTheOriginalBackAndTurnsAutoConnectOff) {
  std::filesystem::create_directories(dir / "codex");
  // The comment and the blank line would not survive a rewrite from parsed values, so equality
  // below proves that the saved bytes came back.
  const std::string original = "# mine\nmodel = \"o3\"\n\n[projects.\"/home/me\"]\ntrust_level = \"trusted\"\n";
  support::writeFile(dir / "codex/config.toml", original);
  ASSERT_TRUE(connect());
  ASSERT_EQ(message(controller->Restore()), "success");
  // Restore disconnects by itself; no call to Disconnect comes before it.
  EXPECT_FALSE(controller->Connected());
  EXPECT_TRUE(relayStopped());
  EXPECT_FALSE(settingsOnDisk().AutoConnect);
  EXPECT_FALSE(controller->Settings().AutoConnect);
  EXPECT_EQ(config(), original);
  EXPECT_FALSE(support::exists(dir / "assistant/codex-backup.json"));
}

TEST_F(ConnectTest, RestoreWithoutABackupWritesTheSettings) {
  // Nothing was patched, so there is no configuration to give back, but the settings are still
  // written with auto-connect off.
  ASSERT_EQ(message(controller->Restore()), "success");
  const auto s = settingsOnDisk();
  EXPECT_FALSE(s.AutoConnect);
  EXPECT_EQ(s.LocalKey, controller->Settings().LocalKey);  // the key made at start is kept now
}

TEST_F(ConnectTest, RestoreThatCannotWriteTheSettingsLeavesTheConfigPatched) {
  ASSERT_TRUE(connect());
  const std::string patched = config();
  // Fails each replacement of the settings file, the first step of the restore that writes.
  support::FaultGuard guard([](std::string_view step, const std::string& path) {
    return step == "rename" && path.ends_with("settings.json") ? EIO : 0;
  });
  EXPECT_EQ(message(controller->Restore()), "关闭自动连接失败，请检查文件权限后再次恢复配置。");
  // Auto-connect has to be off on disk before the configuration goes back. Otherwise the next
  // start could patch again what the user had restored.
  EXPECT_EQ(config(), patched);
  // Memory and relay are switched off all the same, so this run stays disconnected.
  EXPECT_FALSE(controller->Settings().AutoConnect);
  EXPECT_TRUE(relayStopped());
}

}  // namespace
