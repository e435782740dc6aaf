// A stand-in for the assistant's entry point around the real window: the same command line, and a
// logic that only quits. Used for the smoke check and the screenshots.

#include <cstring>

#ifdef WINDOW_USAGE_AT_LAUNCH
#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <string>
#endif

#include "window/bridge.h"

#ifdef WINDOW_CONFLICT_AT_LAUNCH
#include "common/changes.h"
#endif

extern "C" void assistantAction(std::int32_t code, const char*, const char*, const char*, std::int32_t) {
  if (code == window::actionQuit) assistantStop();
}

extern "C" void assistantDoctor(std::int32_t) {}
extern "C" void assistantUsageClosed(void) {}

#ifdef WINDOW_USAGE_AT_LAUNCH
// A month of a user's records and the balance a line offers, as the logic would hand them over.
extern "C" void assistantUsage(std::int32_t days) {
  window::UsageView v;
  v.periods = {window::UsageRow{"今天", "38", "129.5万", "7.3万", "55%", "2"},
               window::UsageRow{"近 7 天", "207", "657.6万", "40.7万", "55%", "11"},
               window::UsageRow{"近 30 天", "943", "3032.7万", "193.4万", "55%", "35"}};
  v.models = {{"gpt-5.6-terra", "492", "1595.6万", "104万", "55%", "18"},
              {"gpt-5.5", "274", "868.9万", "55.4万", "55%", "12"},
              {"gpt-5.6-mini", "177", "568.2万", "34万", "55%", "5"}};
  // Input tokens of each day, in ten thousands.
  constexpr int month[] = {150, 95, 88, 62, 125, 175, 92, 90, 83, 50, 68, 98, 128, 135, 140,
                           128, 55, 68, 110, 123, 108, 110, 106, 60, 43, 103, 143, 110, 72, 128};
  for (int d = 0; d < days; ++d) {
    const auto input = static_cast<std::uint64_t>(month[d % 30]) * 10'000;
    const int day = 16 + d;
    v.daily.push_back({day <= 30 ? "2025-11-" + std::to_string(day) : "2025-12-" + std::string(day - 30 < 10 ? "0" : "") +
                                                                          std::to_string(day - 30),
                       input, input / 16});
  }
  assistantUsageReport(v);
  assistantBalanceReport("余额：$12.34（额度 $50.00，已用 $37.66）；到期：2027-01-01");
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
