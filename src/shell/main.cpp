#include <string_view>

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
  if (argc >= 2 && std::string_view(argv[1]) == "--doctor") {
    return shell::runDoctor(argc == 3 && std::string_view(argv[2]) == "--turn");
  }
  if (argc >= 2 && std::string_view(argv[1]) == "usage") return shell::runUsage(argc, argv);
  if (auto r = shell::runMac(argc, argv); !r) {
    assistantAlert(r.error().Message().c_str());
    return 1;
  }
  return 0;
}
