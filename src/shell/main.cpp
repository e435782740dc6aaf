#include "platform/hardening.h"
#include "shell/bridge.h"
#include "shell/shell.h"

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
    assistantAlert(r.error().Message().c_str());
    return 1;
  }
  return 0;
}
