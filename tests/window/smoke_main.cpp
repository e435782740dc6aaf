// A stand-in for the assistant's entry point around the real window: the same command line, and a
// logic that only quits. Used for the smoke check and the screenshots.

#include <cstring>

#ifdef WINDOW_USAGE_AT_LAUNCH
#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <string>
#endif

#include "shell/bridge.h"

#ifdef WINDOW_CONFLICT_AT_LAUNCH
#include "common/changes.h"
#endif

extern "C" void assistantAction(std::int32_t code, const char*, const char*, const char*, std::int32_t) {
  if (code == shell::actionQuit) assistantStop();
}

extern "C" void assistantDoctor(std::int32_t) {}
extern "C" void assistantUsageClosed(void) {}

#ifdef WINDOW_USAGE_AT_LAUNCH
// A month of a user's records and the balance a line offers, as the logic would hand them over.
extern "C" void assistantUsage(std::int32_t days) {
  const auto totals = [](std::uint64_t requests, std::uint64_t failures, std::uint64_t input, std::uint64_t output) {
    return usage::Totals{requests, failures, input, input * 55 / 100, output, output / 3};
  };
  usage::Summary s;
  s.days = days;
  s.today = totals(38, 2, 1'295'000, 73'000);
  s.week = totals(207, 11, 6'576'000, 407'000);
  s.month = totals(943, 35, 30'327'000, 1'934'000);
  s.models = {{"gpt-5.6-terra", totals(492, 18, 15'956'000, 1'040'000)},
              {"gpt-5.5", totals(274, 12, 8'689'000, 554'000)},
              {"gpt-5.6-mini", totals(177, 5, 5'682'000, 340'000)}};
  // Input tokens of each day, in ten thousands.
  constexpr int month[] = {150, 95, 88, 62, 125, 175, 92, 90, 83, 50, 68, 98, 128, 135, 140,
                           128, 55, 68, 110, 123, 108, 110, 106, 60, 43, 103, 143, 110, 72, 128};
  for (int d = 0; d < days; ++d) {
    const auto input = static_cast<std::uint64_t>(month[d % 30]) * 10'000;
    const int day = 16 + d;
    s.daily.push_back({day <= 30 ? "2025-11-" + std::to_string(day) : "2025-12-" + std::string(day - 30 < 10 ? "0" : "") +
                                                                          std::to_string(day - 30),
                       input, input / 16});
  }
  assistantUsageReport(s);
  assistantBalanceReport(usage::Balance{false, 5000, 3766, 1'798'761'600});
}
#else
extern "C" void assistantUsage(std::int32_t) {}
#endif

int main(int argc, char** argv) {
  const bool smoke = argc == 2 && std::strcmp(argv[1], "--smoke-test") == 0;
#ifdef WINDOW_CONFLICT_AT_LAUNCH
  // The conflict dialog over the window, as the assistant opens it after a provider switch.
  using Kind = common::Shown::Kind;
  const auto value = [](const char* text) { return common::Shown{Kind::value, text}; };
  const common::Shown unset, ours{Kind::ourEntry, {}};
  const common::Conflict c{
      {common::ConfigChanges::File::present, 0, 0,
       {{"model_provider", unset, value("'orvane_assistant'"), value("'other_tool'"), true},
        {"model", value("'o3'"), value("'gpt-5.6-terra'"), value("'gpt-5.6-terra'"), false},
        {"model_reasoning_effort", unset, value("'high'"), value("'high'"), false},
        {"openai_base_url", unset, value("'http://127.0.0.1:17861/v1'"), value("'http://127.0.0.1:17861/v1'"), false},
        {"profile", unset, unset, unset, false},
        {"[model_providers.orvane_assistant]", unset, ours, ours, false}}},
      "/home/me/.config/Orvane/ConnectionAssistant/codex-kept"};
  assistantConflict(common::EncodeConflict(c).c_str());
#endif
#ifdef WINDOW_HIDDEN_AT_LAUNCH
  // A logic that takes the window off the screen at once, so the smoke check must fail.
  assistantUpdate("", 0, 0, 0, 1, 0);
#endif
#ifdef WINDOW_USAGE_AT_LAUNCH
  // The usage dialog open over the window, as a click on its button opens it.
  qAddPreRoutine([] {
    QTimer::singleShot(0, [] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* button = w->findChild<QPushButton*>(QStringLiteral("usage"))) button->click();
      }
    });
  });
#endif
  assistantRun("gpt-5.6-terra", 0, smoke ? 1 : 0);
  return 0;
}
