// Apply and Restore of the configuration and of the environment file interrupted at every
// file-system step, by SIGKILL or by a failing step, and what the next operation makes of the
// state left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <functional>
#include <optional>

#include "codex/bypassed.h"
#include "codex/config.h"
#include "codex/config_fixture.h"
#include "codex/env.h"
#include "support/fault.h"
#include "support/temp_dir.h"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer's allocator interface, whose header GCC does not install.
extern "C" void __sanitizer_purge_allocator();
#endif

namespace {

using codex_test::baseURL;
using codex_test::changed;
using codex_test::localKey;
using codex_test::message;

const std::string firstConnect = "请点击连接以完成首次配置。";

const std::string userWithProfile =
    "# mine\nmodel = \"o3\"\nprofile = \"p\"\n\n[mcp_servers.docs]\ncommand = \"npx\"\n\n"
    "[projects.\"/home/me/app\"]\ntrust_level = \"trusted\"\n";

enum class Interrupt { kill, fail };
// What runs next on a fresh copy of the interrupted state.
enum class FollowUp { verify, restore, applyThenRestore };

struct Scenario {
  const char* name;
  std::optional<std::string> original;  // the user's file before any patch; nullopt: none
  bool patchedBefore;                   // an earlier Apply left the patch in place
  bool restore;                         // the interrupted operation: Restore, else Apply
  bool chosenInCodex = false;           // then the user took Codex's new-model offer
};

const Scenario scenarios[] = {
    {"first apply over the user's file", userWithProfile, false, false},
    {"first apply without a file", std::nullopt, false, false},
    {"first apply over an empty file", std::string(), false, false},
    {"second apply", userWithProfile, true, false},
    {"restore", userWithProfile, true, true},
    {"restore of a file that did not exist", std::nullopt, true, true},
    {"second apply after a model picked in Codex", userWithProfile, true, false, true},
    {"restore after a model picked in Codex", userWithProfile, true, true, true},
};

using State = std::optional<std::string>;  // the configuration file's content; nullopt: absent

class Home {
 public:
  explicit Home(const Scenario& s) {
    if (s.original) {
      std::filesystem::create_directories(dir / "codex");
      support::writeFile(config.Path, *s.original);
    }
    if (s.patchedBefore) {
      EXPECT_TRUE(config.Apply(baseURL, localKey, "gpt-old"));
    }
    if (s.chosenInCodex) {
      // What Codex writes: its model and effort, and a notice of its own.
      std::string text = *state();
      text.replace(text.find("'gpt-old'"), 9, "\"gpt-codex\"");
      text.replace(text.find("'high'"), 6, "\"medium\"");
      support::writeFile(config.Path, text + "\n[notice.model_migrations]\n\"gpt-old\" = \"gpt-codex\"\n");
    }
  }
  State state() const { return support::exists(config.Path) ? State(support::readFile(config.Path)) : std::nullopt; }
  bool hasBackup() const { return support::exists(config.BackupPath); }
  std::string phase() const {
    codex::snapshot backup;
    EXPECT_TRUE(common::Unmarshal(support::readFile(config.BackupPath), backup));
    return backup.Phase;
  }
  common::Result<> run(const Scenario& s) const {
    return s.restore ? config.Restore() : config.Apply(baseURL, localKey, "gpt-new");
  }

  support::TempDir dir;
  codex::Config config{dir / "codex/config.toml", dir / "assistant/codex-backup.json"};
};

// Runs `operation` with its n-th file-system step interrupted: killed in a child process, which
// dies there, or failed in this one, which goes on as the program would. True when the operation
// reached step n (it was interrupted there).
bool interruptAt(const std::function<common::Result<>()>& operation, int n, Interrupt how) {
  int step = 0;
  bool reached = false;
  auto interrupt = [&](std::string_view, const std::string&) {
    if (++step != n) return 0;
    reached = true;
    if (how == Interrupt::kill) ::kill(::getpid(), SIGKILL);
    return EIO;
  };
  if (how == Interrupt::fail) {
    const support::FaultGuard guard(interrupt);
    (void)operation();
    return reached;
  }
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed memory in quarantine, which grows to a quarter gigabyte over
  // the hundreds of homes a case makes, and each fork copies the page tables of all of it. What
  // is handed back here was freed before this step began; what the step frees is held as ever.
  __sanitizer_purge_allocator();
#endif
  const pid_t child = ::fork();
  if (child == 0) {
    common::SetFaultHook(interrupt);
    (void)operation();
    ::_exit(0);  // the operation ended before step n
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGKILL;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child crashed";
  return false;
}

// Calls `body` with each way of interrupting and n = 1, 2, ... until the body finds that the
// operation ran to its end before step n (it clears `interrupted`). The operation must take
// more than `minSteps` steps.
void atEveryStep(const std::string& name, int minSteps,
                 const std::function<void(int n, Interrupt how, bool& interrupted)>& body) {
  for (const auto how : {Interrupt::kill, Interrupt::fail}) {
    int n = 1;
    for (;; ++n) {
      SCOPED_TRACE(name + (how == Interrupt::kill ? ", killed" : ", failed") + " at step " + std::to_string(n));
      bool interrupted = true;
      body(n, how, interrupted);
      if (::testing::Test::HasFatalFailure()) return;
      if (!interrupted) break;  // the operation has fewer than n steps: all were covered
      ASSERT_LT(n, 100) << "the operation never finished";
    }
    EXPECT_GT(n, minSteps) << name << ": the fault hook is not reached";
  }
}

// A case's name from its description ("second apply" is SecondApply): each case is a test of its
// own, so that the cases run side by side.
template <class Case>
std::string caseName(const testing::TestParamInfo<Case>& info) {
  std::string out;
  bool startsWord = true;
  for (const unsigned char ch : std::string_view(info.param.name)) {
    if (ch == ' ') startsWord = true;
    if (!std::isalnum(ch)) continue;
    out += static_cast<char>(startsWord ? std::toupper(ch) : ch);
    startsWord = false;
  }
  return out;
}

class EveryStepOfApplyAndRestore : public testing::TestWithParam<Scenario> {};

TEST_P(EveryStepOfApplyAndRestore, CanBeInterrupted) {
  const Scenario& s = GetParam();
  // What the file is before the operation and after it runs undisturbed.
  const Home reference(s);
  const State before = reference.state();
  // What Restore gives back in the end: the user's file, with what Codex added for itself.
  State restored = s.original;
  if (s.chosenInCodex) {
    const Home folded(s);
    ASSERT_TRUE(folded.config.Restore());
    restored = folded.state();
    ASSERT_NE(restored->find("model = 'o3'"), std::string::npos) << *restored;
    ASSERT_NE(restored->find("gpt-codex"), std::string::npos) << *restored;
  }
  ASSERT_TRUE(reference.run(s));
  const State after = reference.state();
  // The patched file that a fresh Apply of "gpt-new" gives, from any known state.
  State patchedNew = after;
  if (s.restore) {
    const Home again(s);
    ASSERT_TRUE(again.config.Apply(baseURL, localKey, "gpt-new"));
    patchedNew = again.state();
  }

  // Reads, the backup's writes and the file's write: far more than a handful of steps.
  atEveryStep(s.name, 10, [&](int n, Interrupt how, bool& interrupted) {
    for (const auto followUp : {FollowUp::verify, FollowUp::restore, FollowUp::applyThenRestore}) {
      const Home home(s);
      interrupted = interruptAt([&] { return home.run(s); }, n, how);
      if (!interrupted) return;
      const State left = home.state();
      // The file is either untouched or completely written: never anything else.
      ASSERT_TRUE(left == before || left == after) << left.value_or("<absent>");

      switch (followUp) {
        case FollowUp::verify: {
          // Verify succeeds exactly while the file is the one the backup says was written
          // last: the new patch, or the earlier one while the backup has not yet left
          // "active" for the interrupted Apply.
          const bool patched = s.restore ? left == before
                                         : left == after || (s.patchedBefore && home.phase() == "active");
          const std::string expected = !home.hasBackup() ? firstConnect : patched ? "success" : changed;
          EXPECT_EQ(message(home.config.Verify()), expected);
          break;
        }
        case FollowUp::restore:
          // Restore gives back the user's original, whatever step was interrupted.
          ASSERT_EQ(message(home.config.Restore()), "success");
          EXPECT_EQ(home.state(), restored);
          EXPECT_FALSE(home.hasBackup());
          break;
        case FollowUp::applyThenRestore:
          // Apply patches from the known state, and the original still comes back after it.
          ASSERT_EQ(message(home.config.Apply(baseURL, localKey, "gpt-new")), "success");
          EXPECT_EQ(home.state(), patchedNew);
          ASSERT_EQ(message(home.config.Restore()), "success");
          EXPECT_EQ(home.state(), restored);
          break;
      }
    }
  });
}

INSTANTIATE_TEST_SUITE_P(CrashSafety, EveryStepOfApplyAndRestore, testing::ValuesIn(scenarios), caseName<Scenario>);

// The two ways out of another program's change, interrupted at every step: the copies kept,
// the backup's phase change, the write of the computed file, the backup's removal.
struct Conflict {
  const char* name;
  State edited;  // what the other program left; nullopt: it deleted the file
  codex::Resolution way;
};

const std::string switched =
    "model = 'gpt-old'\nmodel_provider = 'other_tool'\n\n[model_providers.other_tool]\nname = 'Other'\n";
const Conflict conflicts[] = {
    {"keep the changes of a provider switch", switched, codex::Resolution::keepChanges},
    {"original over a provider switch", switched, codex::Resolution::original},
    {"keep a deleted file deleted", std::nullopt, codex::Resolution::keepChanges},
    {"original over a deleted file", std::nullopt, codex::Resolution::original},
};

codex::snapshot referenceBackup(const Home& home) {
  codex::snapshot backup;
  EXPECT_TRUE(common::Unmarshal(support::readFile(home.config.BackupPath), backup));
  return backup;
}

class ConflictHome : public Home {
 public:
  explicit ConflictHome(const Conflict& c) : Home(Scenario{c.name, userWithProfile, true, false}) {
    if (c.edited) {
      support::writeFile(config.Path, *c.edited);
    } else {
      std::filesystem::remove(config.Path);
    }
  }
};

enum class AfterResolve { resolveAgain, resolveTheOtherWay, verify, restore, applyThenRestore };

class EveryStepOfBothWaysOut : public testing::TestWithParam<Conflict> {};

TEST_P(EveryStepOfBothWaysOut, CanBeInterrupted) {
  const Conflict& c = GetParam();
  const ConflictHome reference(c);
  const State before = reference.state();
  const auto usersOwn = referenceBackup(reference).Original;
  ASSERT_TRUE(reference.config.Resolve(c.way));
  const State target = reference.state();
  const auto resolve = [](const ConflictHome& home, codex::Resolution way) -> common::Result<> {
    if (const auto r = home.config.Resolve(way); !r) return std::unexpected(r.error());
    return {};
  };
  const auto otherWay =
      c.way == codex::Resolution::keepChanges ? codex::Resolution::original : codex::Resolution::keepChanges;

  atEveryStep(c.name, 5, [&](int n, Interrupt how, bool& interrupted) {
    for (const auto next : {AfterResolve::resolveAgain, AfterResolve::resolveTheOtherWay, AfterResolve::verify,
                            AfterResolve::restore, AfterResolve::applyThenRestore}) {
      const ConflictHome home(c);
      interrupted = interruptAt([&] { return resolve(home, c.way); }, n, how);
      if (!interrupted) return;
      const State left = home.state();
      ASSERT_TRUE(left == before || left == target) << left.value_or("<absent>");
      // Until the resolution has ended, the conflict stands with the user's own original: the
      // computed file never takes its place.
      if (home.hasBackup()) {
        EXPECT_EQ(referenceBackup(home).Original, usersOwn);
        EXPECT_EQ(home.phase(), "active");
      }

      switch (next) {
        case AfterResolve::resolveAgain:
          ASSERT_EQ(message(resolve(home, c.way)), "success");
          EXPECT_EQ(home.state(), target);
          EXPECT_FALSE(home.hasBackup());
          break;
        case AfterResolve::resolveTheOtherWay: {
          // The other way out is still open, from the user's original: --original after a
          // --keep-changes that did not finish gives the user's model back.
          if (!home.hasBackup()) break;
          ASSERT_EQ(message(resolve(home, otherWay)), "success");
          if (otherWay == codex::Resolution::original) {
            ASSERT_TRUE(home.state());
            EXPECT_NE(home.state()->find("o3"), std::string::npos) << *home.state();
          }
          EXPECT_FALSE(home.hasBackup());
          break;
        }
        case AfterResolve::verify:
          EXPECT_EQ(message(home.config.Verify()), home.hasBackup() ? changed : firstConnect);
          break;
        case AfterResolve::restore:
          // A plain restore never writes over the conflict.
          if (home.hasBackup()) {
            EXPECT_EQ(message(home.config.Restore()), changed);
            EXPECT_EQ(home.state(), left);
            break;
          }
          ASSERT_EQ(message(home.config.Restore()), "success");
          EXPECT_EQ(home.state(), target);
          break;
        case AfterResolve::applyThenRestore:
          if (home.hasBackup()) {
            EXPECT_EQ(message(home.config.Apply(baseURL, localKey, "gpt-new")), changed);
            EXPECT_EQ(home.state(), left);
            break;
          }
          ASSERT_EQ(message(home.config.Apply(baseURL, localKey, "gpt-new")), "success");
          ASSERT_EQ(message(home.config.Verify()), "success");
          ASSERT_EQ(message(home.config.Restore()), "success");
          EXPECT_EQ(home.state(), target);
          break;
      }
    }
  });
}

INSTANTIATE_TEST_SUITE_P(CrashSafety, EveryStepOfBothWaysOut, testing::ValuesIn(conflicts), caseName<Conflict>);

// The environment file: the record is written before the file, so whatever step is interrupted,
// the file is the user's or carries the lines, and Restore still gives the user's bytes back.
struct EnvScenario {
  const char* name;
  State original;           // the user's file before any Apply; nullopt: none
  bool appliedBefore;       // an earlier Apply left the lines in place
  const char* editedAfter;  // a line the user appended after that Apply, or null
  bool restore;             // the interrupted operation: Restore, else Apply
  State restored;           // what a Restore leaves in the end
};

const std::string userEnv = "OPENAI_ORG=me\n# mine\n";
const EnvScenario envScenarios[] = {
    {"first apply without a file", std::nullopt, false, nullptr, false, std::nullopt},
    {"first apply over the user's file", userEnv, false, nullptr, false, userEnv},
    {"first apply over a file without a final line feed", "OPENAI_ORG=me", false, nullptr, false, "OPENAI_ORG=me"},
    {"first apply over an empty file", std::string(), false, nullptr, false, std::string()},
    {"second apply", userEnv, true, nullptr, false, userEnv},
    {"restore", userEnv, true, nullptr, true, userEnv},
    {"restore of a file that did not exist", std::nullopt, true, nullptr, true, std::nullopt},
    {"restore after the user's edit", userEnv, true, "EXTRA=1\n", true, userEnv + "EXTRA=1\n"},
};

class EnvHome {
 public:
  explicit EnvHome(const EnvScenario& s) {
    if (s.original) {
      std::filesystem::create_directories(dir / "codex");
      support::writeFile(env.Path, *s.original);
    }
    if (s.appliedBefore) {
      EXPECT_TRUE(env.Apply());
    }
    if (s.editedAfter) support::writeFile(env.Path, state().value_or("") + s.editedAfter);
  }
  State state() const { return support::exists(env.Path) ? State(support::readFile(env.Path)) : std::nullopt; }
  bool hasRecord() const { return support::exists(env.BackupPath); }
  common::Result<> run(const EnvScenario& s) const { return s.restore ? env.Restore() : env.Apply(); }

  support::TempDir dir;
  codex::Env env{dir / "codex/.env", dir / "assistant/codex-env-backup.json"};
};

class EveryStepOfTheEnvironmentFilesApplyAndRestore : public testing::TestWithParam<EnvScenario> {};

TEST_P(EveryStepOfTheEnvironmentFilesApplyAndRestore, CanBeInterrupted) {
  const EnvScenario& s = GetParam();
  const EnvHome reference(s);
  const State before = reference.state();
  ASSERT_TRUE(reference.run(s));
  const State after = reference.state();

  atEveryStep(s.name, 1, [&](int n, Interrupt how, bool& interrupted) {
    for (const bool applyFirst : {false, true}) {
      const EnvHome home(s);
      interrupted = interruptAt([&] { return home.run(s); }, n, how);
      if (!interrupted) return;
      const State left = home.state();
      ASSERT_TRUE(left == before || left == after) << left.value_or("<absent>");

      if (applyFirst) {
        // Apply puts the lines in place from whatever was left.
        ASSERT_EQ(message(home.env.Apply()), "success");
        EXPECT_EQ(codex_test::bypassed(home.env), true);
      }
      ASSERT_EQ(message(home.env.Restore()), "success");
      EXPECT_EQ(home.state(), s.restored);
      EXPECT_FALSE(home.hasRecord());
    }
  });
}

INSTANTIATE_TEST_SUITE_P(CrashSafety, EveryStepOfTheEnvironmentFilesApplyAndRestore, testing::ValuesIn(envScenarios),
                         caseName<EnvScenario>);

}  // namespace
