// A stand-in for the assistant's entry point around the real window: the same command line, and a
// logic that only quits. Used for the smoke check and the screenshot.

#include <cstring>

#include "shell/bridge.h"

extern "C" void assistantAction(std::int32_t code, const char*, const char*, const char*, std::int32_t) {
  if (code == shell::actionQuit) assistantStop();
}

extern "C" void assistantDoctor(std::int32_t) {}
extern "C" void assistantUsage(std::int32_t) {}

int main(int argc, char** argv) {
  const bool smoke = argc == 2 && std::strcmp(argv[1], "--smoke-test") == 0;
#ifdef WINDOW_HIDDEN_AT_LAUNCH
  // A logic that takes the window off the screen at once, so the smoke check must fail.
  assistantUpdate("", 0, 0, 0, 1, 0);
#endif
  assistantRun("gpt-5.6-terra", 0, smoke ? 1 : 0);
  return 0;
}
