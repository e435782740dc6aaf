// The real Codex CLI through the real assistant to a scripted line.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "e2e/assistant.h"

namespace e2e {
namespace {

// What the line must see of every Responses call: the user's token, the relay's User-Agent,
// and the local key nowhere.
void expectForwardedByTheRelay(const std::vector<support::UpstreamRequest>& calls) {
  ASSERT_FALSE(calls.empty());
  for (const auto& r : calls) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.values("Authorization"), std::vector<std::string>{"Bearer " + Token});
    EXPECT_EQ(r.values("User-Agent"), std::vector<std::string>{"Orvane-Assistant/0.1"});
    for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find(LocalKey), std::string::npos) << name;
    EXPECT_EQ(r.body.find(LocalKey), std::string::npos);
  }
}

using CodexThroughTheRelay = Machine;

TEST_F(CodexThroughTheRelay, ExecPrintsTheLinesAnswerWithTheUsersToken) {
  Line line([](const support::UpstreamRequest&) { return answerStream("线路的回答 e2e"); });
  auto assistant = startAssistant();
  const Outcome run = codexExec("请回答");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("线路的回答 e2e"), std::string::npos) << run.output;
  expectForwardedByTheRelay(line.responseCalls());
  quit(*assistant);
}

// Each answer waits until both calls are at the line, so two CLIs only finish if the relay
// carries their streams at the same time.
TEST_F(CodexThroughTheRelay, TwoCLIsStreamAtTheSameTime) {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<bool> together{true};
  Line line([&](const support::UpstreamRequest& r) {
    {
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      if (!cv.wait_for(lock, 60s, [&] { return arrived >= 2; })) together = false;
    }
    return answerStream(r.body.find("first-cli") != std::string::npos ? "answer for first-cli"
                                                                      : "answer for second-cli");
  });
  auto assistant = startAssistant();
  Outcome first, second;
  std::thread other([&] { second = codexExec("second-cli"); });
  first = codexExec("first-cli");
  other.join();
  EXPECT_TRUE(together);
  EXPECT_EQ(first.status, 0) << first.output;
  EXPECT_EQ(second.status, 0) << second.output;
  EXPECT_NE(first.output.find("answer for first-cli"), std::string::npos) << first.output;
  EXPECT_NE(second.output.find("answer for second-cli"), std::string::npos) << second.output;
  expectForwardedByTheRelay(line.responseCalls());
  quit(*assistant);
}

TEST_F(CodexThroughTheRelay, ALineThatRejectsTheModelShowsTheRelaysMessage) {
  Line line([](const support::UpstreamRequest&) {
    return support::replyWith(404, R"({"error":{"message":"model gpt-e2e does not exist"}})",
                              {{"Content-Type", "application/json"}});
  });
  auto assistant = startAssistant();
  const Outcome run = codexExec("请回答");
  EXPECT_NE(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("模型或请求暂不受支持，请检查模型设置。"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("does not exist"), std::string::npos) << run.output;
  expectForwardedByTheRelay(line.responseCalls());
  quit(*assistant);
}

// The same start-up and logic with the scripted native side, whose status updates the test reads.
class WindowStatus : public Machine {
 protected:
  std::unique_ptr<support::Child> startScripted() const {
    auto c = std::make_unique<support::Child>(ORVANE_SCRIPTED_ASSISTANT, std::vector<std::string>{}, env());
    // Connected at launch: the window hides and the token field is cleared.
    EXPECT_EQ(c->readUntil("update 10011 ", 30s), "update 10011 已连接。选择项目并启动 Codex；已有会话请重启。");
    return c;
  }
  static void quitScripted(support::Child& c) {
    c.write("action 9 0\t\t\t");
    EXPECT_TRUE(c.readUntil("stopped"));
    EXPECT_EQ(c.wait(), 0);
  }
};

TEST_F(WindowStatus, ARateLimitFromTheLineReachesTheStatusText) {
  Line line([](const support::UpstreamRequest&) { return support::replyWith(429, "slow down"); });
  auto assistant = startScripted();
  // No retries, so the CLI gives up after the one answer the test is about.
  const Outcome run = codexExec("请回答", {"-c", "model_providers.orvane_assistant.request_max_retries=0", "-c",
                                           "model_providers.orvane_assistant.stream_max_retries=0"});
  EXPECT_NE(run.status, 0) << run.output;
  EXPECT_EQ(assistant->readUntil("update "), "update 10100 请求频率或额度已达上限，请稍后重试并查看仪表盘。");
  expectForwardedByTheRelay(line.responseCalls());
  quitScripted(*assistant);
}

// Codex's app-server, which the IDE extension drives: JSON-RPC a line each way on stdio.
class AppServer {
 public:
  explicit AppServer(const std::map<std::string, std::optional<std::string>>& env, const std::string& cwd)
      : codex_("/bin/sh", {"-c", "exec \"$0\" app-server 2>/dev/null", ORVANE_E2E_CODEX}, env, cwd) {
    EXPECT_TRUE(call("initialize", {{"clientInfo", {{"name", "orvane-e2e"}, {"version", "1"}}}}).contains("result"));
    codex_.write(nlohmann::json{{"jsonrpc", "2.0"}, {"method", "initialized"}}.dump());
  }
  // The answer to one request (its "result" or its "error"); notifications meanwhile are kept.
  nlohmann::json call(const std::string& method, const nlohmann::json& params) {
    const int id = ++last_;
    codex_.write(nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump());
    while (const auto line = codex_.readLine(60s)) {
      auto message = nlohmann::json::parse(*line, nullptr, false);
      if (message.is_object() && message.value("id", -1) == id && !message.contains("method")) return message;
      notices_.push_back(std::move(message));
    }
    return {};
  }
  // The first notification of `method` (waiting for it), or null.
  nlohmann::json notice(const std::string& method) {
    for (;;) {
      for (const auto& n : notices_) {
        if (n.is_object() && n.value("method", "") == method) return n;
      }
      const auto line = codex_.readLine(60s);
      if (!line) return {};
      notices_.push_back(nlohmann::json::parse(*line, nullptr, false));
    }
  }
  // A settings write as the IDE makes it, with the version it read.
  nlohmann::json write(const std::string& key, const nlohmann::json& value, const nlohmann::json& version) {
    return call("config/value/write",
                {{"keyPath", key}, {"value", value}, {"mergeStrategy", "replace"}, {"expectedVersion", version}});
  }

 private:
  support::Child codex_;
  int last_ = 0;
  std::vector<nlohmann::json> notices_;
};

// The IDE extension's Codex: a turn streams through the relay; its settings writes keep their
// version across the assistant's restart, which leaves a file that already carries the patch as
// it is; and a model it picks that the line lacks is told with the models the line offers, for
// the IDE's picker too.
TEST_F(WindowStatus, TheIDEsCodexStreamsKeepsItsVersionAndIsToldOfAModelTheLineLacks) {
  Line line([](const support::UpstreamRequest&) { return answerStream("IDE 经中转的回答"); }, {Model, "gpt-e2e-mini"});
  auto assistant = startScripted();
  AppServer ide(env(), home / "project");

  const auto thread = ide.call("thread/start", {{"cwd", home / "project"}});
  ASSERT_TRUE(thread.contains("result")) << thread.dump();
  const auto turn = ide.call("turn/start", {{"threadId", thread["result"]["thread"]["id"]},
                                            {"input", {{{"type", "text"}, {"text", "请回答"}}}}});
  ASSERT_TRUE(turn.contains("result")) << turn.dump();
  const auto completed = ide.notice("turn/completed");
  ASSERT_FALSE(completed.is_null());
  EXPECT_NE(completed.dump().find("completed"), std::string::npos) << completed.dump();
  expectForwardedByTheRelay(line.responseCalls());

  // A setting of the IDE's own, in Codex's layout; the restart's connect finds the patch in place.
  const auto written = ide.write("tui.theme", "dark", nullptr);
  ASSERT_EQ(written["result"].value("status", ""), "ok") << written.dump();
  const std::string version = written["result"]["version"];
  const std::string file = support::readFile(codexHome() + "/config.toml");
  quitScripted(*assistant);
  assistant = startScripted();
  EXPECT_EQ(support::readFile(codexHome() + "/config.toml"), file);
  const auto again = ide.write("tui.theme", "light", version);
  EXPECT_EQ(again["result"].value("status", ""), "ok") << again.dump();

  // The IDE's picker writes a model the line does not offer.
  ASSERT_EQ(ide.write("model", "gpt-ide-pick", again["result"]["version"])["result"].value("status", ""), "ok");
  EXPECT_EQ(assistant->readUntil("update ", 15s),
            "update 10100 Codex 已改用模型 gpt-ide-pick，但当前线路未提供该模型。线路提供的模型：gpt-e2e、gpt-e2e-mini。"
            "请在终端的 Codex 中用 /model，或在 IDE 扩展的模型选择器中改选其中之一。");
  quitScripted(*assistant);
}

// The chosen line goes away while connected: Codex's turn completes over the other line, the
// window says so once, and `status` names the line in use and why.
TEST_F(WindowStatus, ATurnCompletesOverTheOtherLineWhileTheChosenOneIsDown) {
  std::unique_ptr<support::Child> assistant;
  {
    Line chosen([](const support::UpstreamRequest&) { return answerStream("over the chosen line"); });
    assistant = startScripted();
  }
  Line other([](const support::UpstreamRequest&) { return answerStream("over the other line"); }, {Model},
             common::settings::InternationalLine);
  const Outcome run = codexExec("请回答");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("over the other line"), std::string::npos) << run.output;
  EXPECT_EQ(assistant->readUntil("update "), "update 10000 中国大陆线路暂时无法连接，请求已自动改走国际线路；恢复后会自动切回。");
  const Outcome status = runProgram(ORVANE_E2E_ASSISTANT, {"status"}, env());
  EXPECT_NE(status.output.find("线路使用：最近的请求经国际线路完成：中国大陆线路暂时无法连接，已自动切换"), std::string::npos)
      << status.output;
  quitScripted(*assistant);
}

// A user's file as Codex users keep it: comments, an MCP server, profiles and trusted projects.
// The top-level "profile" is refused by this CLI version; the patch removes it.
constexpr const char* UsersConfig = R"(# Codex settings of someone who has used it for a while.
model = "gpt-5.5"          # what I use most days
approval_policy = "on-request"
sandbox_mode = "workspace-write"
profile = "work"

[profiles.work]
model = "gpt-5.5"
model_reasoning_effort = "medium"

# Documentation lookups; switched off while travelling.
[mcp_servers.docs]
command = "npx"
args = ["-y", "@example/docs-mcp"]
env = { DOCS_REGION = "eu" }
enabled = false

[projects."/home/user/src/orvane"]
trust_level = "trusted"

[projects."/home/user/scratch"]
trust_level = "untrusted"
)";

TEST_F(WindowStatus, TheStrictCLIAcceptsThePatchAndRestoreGivesBackTheUsersFile) {
  std::filesystem::create_directories(codexHome());
  support::writeFile(codexHome() + "/config.toml", UsersConfig);
  Line line([](const support::UpstreamRequest&) { return answerStream("严格模式的回答"); });
  auto assistant = startScripted();
  const std::string patched = support::readFile(codexHome() + "/config.toml");
  ASSERT_NE(patched.find("[mcp_servers.docs]"), std::string::npos) << patched;

  const Outcome run = codexExec("请回答", {"--strict-config"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("严格模式的回答"), std::string::npos) << run.output;
  // The CLI left the patched file alone, so restoring finds it in a known state.
  EXPECT_EQ(support::readFile(codexHome() + "/config.toml"), patched);

  assistant->write("action 4 0\t\t\t");
  EXPECT_EQ(assistant->readUntil("update 00000 "), "update 00000 原配置已恢复，请重启 Codex。自动连接已关闭。");
  EXPECT_EQ(support::readFile(codexHome() + "/config.toml"), UsersConfig);
  EXPECT_FALSE(support::exists(assistantDir() + "/codex-backup.json"));
  quitScripted(*assistant);
}

// A user whose shell names a proxy that is not running, in every form Codex reads for the relay's
// http:// address. curl reads the lowercase NO_PROXY first and Codex the uppercase one: the relay
// reaches the line (on 127.0.0.1 here) directly, while Codex on its own would go to the proxy
// and wait for the network forever.
class BehindADeadProxy : public WindowStatus {
 protected:
  void SetUp() override {
    WindowStatus::SetUp();
    for (const char* name : {"HTTP_PROXY", "ALL_PROXY", "http_proxy", "all_proxy"}) {
      userEnv[name] = "http://127.0.0.1:9";
    }
    for (const char* name : {"HTTPS_PROXY", "https_proxy"}) userEnv[name] = std::nullopt;
    userEnv["NO_PROXY"] = "corp.example";
    userEnv["no_proxy"] = "127.0.0.1";
  }
};

// The lines the assistant put in Codex's .env take Codex past the proxy.
TEST_F(BehindADeadProxy, CodexStartedByHandReachesTheRelay) {
  Line line([](const support::UpstreamRequest&) { return answerStream("绕过代理的回答"); });
  auto assistant = startAssistant();
  const Outcome run = codexExec("请回答");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("绕过代理的回答"), std::string::npos) << run.output;
  expectForwardedByTheRelay(line.responseCalls());
  quit(*assistant);
}

// The launch action, through a terminal that runs its command, to a "codex" first on the search
// path that notes its proxy lists and runs one turn of the real CLI.
TEST_F(BehindADeadProxy, CodexLaunchedFromTheAssistantReachesTheRelay) {
  const std::string bin = home / "bin", seen = home / "seen";
  support::writeScript(bin + "/x-terminal-emulator", "shift\nexec \"$@\"\n");
  const std::string turn = "{ printf 'NO_PROXY=%s\\nno_proxy=%s\\n' \"$NO_PROXY\" \"$no_proxy\"\n"
                           "timeout 120 '" ORVANE_E2E_CODEX "' exec --skip-git-repo-check 请回答 2>&1\n"
                           "echo \"status=$?\"; }";
  support::writeScript(bin + "/codex", turn + " > '" + seen + ".tmp'; mv '" + seen + ".tmp' '" + seen + "'\n");
  userEnv["PATH"] = bin + ":" + std::getenv("PATH");
  Line line([](const support::UpstreamRequest&) { return answerStream("从助手启动的回答"); });
  auto assistant = startScripted();

  assistant->write("action 3 0\t\t\t" + (home / "project"));
  EXPECT_EQ(assistant->readUntil("update 10000 "), "update 10000 Codex 已在终端启动，请确认项目权限。");
  const auto ran = support::awaitFile(seen, 150s);
  ASSERT_TRUE(ran) << "the launched CLI did not finish";
  EXPECT_NE(ran->find("NO_PROXY=127.0.0.1,localhost,::1,corp.example\nno_proxy=127.0.0.1,localhost,::1\n"),
            std::string::npos)
      << *ran;
  EXPECT_NE(ran->find("从助手启动的回答"), std::string::npos) << *ran;
  EXPECT_NE(ran->find("status=0"), std::string::npos) << *ran;
  expectForwardedByTheRelay(line.responseCalls());
  quitScripted(*assistant);
}

// The interactive Codex, as "选择项目并启动 Codex" starts it, in a terminal that tmux plays: the
// user takes Codex's new-model offer with Enter, works, and picks another model and effort with
// /model. The assistant keeps the connection and follows; restore gives the user's own settings
// back and keeps what Codex added for itself.
class InteractiveCodex : public WindowStatus {
 protected:
  void SetUp() override {
    WindowStatus::SetUp();
    // Connected with the default model, which this Codex offers to move on from.
    support::writeFile(assistantDir() + "/settings.json",
                       R"({"endpoint":")" + std::string(common::settings::MainlandLine) +
                           R"(","model":"gpt-5.6-terra","local_key":")" + LocalKey + R"(","auto_connect":true})");
    std::filesystem::create_directories(codexHome());
    support::writeFile(codexHome() + "/config.toml", usersFile);
    const std::string bin = home / "bin";
    support::writeScript(bin + "/x-terminal-emulator",
                         "shift\nexec tmux -S '" + socket() + "' new-session -d -x 160 -y 45 \"$@\"\n");
    userEnv["PATH"] = bin + ":" + std::getenv("PATH");
    support::writeScript(bin + "/codex", "exec '" ORVANE_E2E_CODEX "' \"$@\"\n");
  }
  // The terminal goes, and with it what Codex started that left its session: its app-server
  // daemon, found by the home in its command line.
  void TearDown() override {
    (void)runProgram("tmux", {"-S", socket(), "kill-server"}, env(), {}, 10s);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (support::readFile((entry.path() / "cmdline").string()).find(home.path()) != std::string::npos) {
        ::kill(std::stoi(name), SIGKILL);
      }
    }
  }

  std::string socket() const { return home / "tmux.sock"; }
  std::string screen() const {
    return runProgram("tmux", {"-S", socket(), "capture-pane", "-p"}, env(), {}, 10s, Output::StdoutOnly).output;
  }
  void keys(std::vector<std::string> keys) const {
    keys.insert(keys.begin(), {"-S", socket(), "send-keys"});
    (void)runProgram("tmux", keys, env(), {}, 10s);
    std::this_thread::sleep_for(300ms);
  }
  // Waits (bounded) until `seen` holds; false with the screen shown when it never does.
  bool waitFor(const std::function<bool()>& seen, std::chrono::seconds limit = 60s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!seen()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "not seen in time; the screen:\n" << screen() << "\nconfig.toml:\n" << config();
        return false;
      }
      std::this_thread::sleep_for(200ms);
    }
    return true;
  }
  bool onScreen(const std::string& text, std::chrono::seconds limit = 60s) const {
    return waitFor([&] { return screen().find(text) != std::string::npos; }, limit);
  }
  std::string config() const { return support::readFile(codexHome() + "/config.toml"); }
  std::string savedModel() const {
    return nlohmann::json::parse(support::readFile(assistantDir() + "/settings.json"))["model"].get<std::string>();
  }

  static constexpr const char* usersFile =
      "model = \"o3\"\napproval_policy = \"on-request\"\n\n[tui]\nnotifications = true\n";
};

TEST_F(InteractiveCodex, ModelChoicesInCodexKeepTheConnectionAndRestoreGivesBackTheUsersSettings) {
  std::vector<std::string> asked;
  std::mutex mu;
  Line line(
      [&](const support::UpstreamRequest& r) {
        const auto body = nlohmann::json::parse(r.body, nullptr, false);
        std::lock_guard lock(mu);
        asked.push_back(body.is_object() ? body.value("model", "") : "");
        return answerStream("交互式的回答");
      },
      {"gpt-5.6-terra", "gpt-6-astra"});
  auto assistant = startScripted();
  assistant->write("action 3 0\t\t\t" + (home / "project"));
  EXPECT_EQ(assistant->readUntil("update 10000 "), "update 10000 Codex 已在终端启动，请确认项目权限。");

  // The new-model offer, taken with its default choice.
  ASSERT_TRUE(onScreen("Try new model"));
  keys({"Enter"});
  ASSERT_TRUE(waitFor([&] { return config().find("model = \"gpt-6-sol\"") != std::string::npos; }));
  // Followed at the next tick, and told at once: the line's list lacks that model.
  EXPECT_EQ(assistant->readUntil("update ", 15s),
            "update 10100 Codex 已改用模型 gpt-6-sol，但当前线路未提供该模型。线路提供的模型：gpt-5.6-terra、gpt-6-astra。请在终端的 Codex 中用 /model，或在 IDE 扩展的模型选择器中改选其中之一。");
  EXPECT_NE(std::ranges::find(assistant->seen(), "model gpt-6-sol"), assistant->seen().end());
  EXPECT_EQ(savedModel(), "gpt-6-sol");
  // Two more ticks: still connected, nothing more to say.
  EXPECT_FALSE(assistant->readUntil("update ", 11s));

  // A turn in the TUI reaches the line with the model Codex chose.
  keys({"-l", "请回答"});
  keys({"Enter"});
  ASSERT_TRUE(onScreen("交互式的回答"));
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back(), "gpt-6-sol");
  }
  expectForwardedByTheRelay(line.responseCalls());

  // /model: the model above the current one in Codex's list, then the effort two below the default.
  keys({"-l", "/model"});
  keys({"Enter"});
  ASSERT_TRUE(onScreen("Select Model and Effort"));
  keys({"Up"});
  keys({"Enter"});
  ASSERT_TRUE(onScreen("Select Reasoning Level"));
  keys({"Down"});
  keys({"Down"});
  keys({"Enter"});
  ASSERT_TRUE(waitFor([&] {
    const auto text = config();
    return text.find("model = \"gpt-6-astra\"") != std::string::npos &&
           text.find("model_reasoning_effort = \"high\"") != std::string::npos;
  }));
  // A model the line lists: followed without a word, and still connected two ticks on.
  EXPECT_EQ(assistant->readUntil("model ", 15s), "model gpt-6-astra");
  EXPECT_FALSE(assistant->readUntil("update ", 11s));
  EXPECT_EQ(savedModel(), "gpt-6-astra");
  keys({"C-c"});
  keys({"C-c"});

  // "断开并恢复原配置": the user's model and settings, with what Codex added for itself.
  assistant->write("action 4 0\t\t\t");
  EXPECT_EQ(assistant->readUntil("update 00000 "), "update 00000 原配置已恢复，请重启 Codex。自动连接已关闭。");
  const std::string restored = config();
  EXPECT_NE(restored.find("model = 'o3'"), std::string::npos) << restored;
  EXPECT_NE(restored.find("approval_policy = 'on-request'"), std::string::npos) << restored;
  EXPECT_NE(restored.find("notifications = true"), std::string::npos) << restored;
  EXPECT_NE(restored.find("[notice.model_migrations]"), std::string::npos) << restored;
  for (const char* gone : {"model_provider", "model_reasoning_effort", "openai_base_url", "orvane_assistant"}) {
    EXPECT_EQ(restored.find(gone), std::string::npos) << gone << "\n" << restored;
  }
  quitScripted(*assistant);
}

}  // namespace
}  // namespace e2e
