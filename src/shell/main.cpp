#include "platform/hardening.h"
#include "shell/shell.h"
#include "window/bridge.h"

int main(int argc, char** argv) {
#ifdef ORVANE_INSPECTABLE
  constexpr auto inspection = platform::Inspection::allowed;  // LeakSanitizer must attach at the end
#else
  constexpr auto inspection = platform::Inspection::forbidden;
#endif
  if (auto r = platform::HardenProcess(inspection); !r) {
    assistantAlert(r.error().Message().c_str());
    return 1;
  }
  if (const auto status = shell::runCommand(argc, argv)) return *status;
  if (auto r = shell::runMac(argc, argv); !r) {
    if (r.error().Code() != app::codeSettingsDamaged) {
      assistantAlert(r.error().Message().c_str());
      return 1;
    }
    // The refusal stands; setting the damaged file aside is the user's explicit choice.
    if (assistantAsk(r.error().Message().c_str(), "另存损坏的设置并恢复默认") == 0) return 1;
    const auto reset = shell::resetSettings();
    assistantAlert(reset ? reset->c_str() : reset.error().Message().c_str());
    return 1;
  }
  return 0;
}
