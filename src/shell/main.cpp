#include "shell/bridge.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
  if (auto r = shell::runMac(argc, argv); !r) {
    assistantAlert(r.error().Message().c_str());
    return 1;
  }
  return 0;
}
