// Runs one relay in a process of its own, so the benchmark can read its memory and CPU time.
// Usage: relay_process LISTEN LINE KEY [USAGE_DIR|- [BACKUP_LINE [LINE_DOWN_MS]]]   (prints
// "ready" when listening; ends on stdin EOF). With USAGE_DIR every exchange is recorded to
// USAGE_DIR/usage.db, as the program does; BACKUP_LINE is where requests go when LINE cannot be
// reached, and LINE_DOWN_MS how long LINE is then passed over (0: every request tries it first).
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "relay/server.h"
#include "usage/recorder.h"

int main(int argc, char** argv) {
  if (argc < 4 || argc > 7) return 2;
  relay::limits timing;
  if (argc == 7) timing.lineDown = std::chrono::milliseconds(std::stoll(argv[6]));
  std::unique_ptr<usage::Recorder> recorder;
  if (argc >= 5 && std::string(argv[4]) != "-") recorder = std::make_unique<usage::Recorder>(argv[4], nullptr);
  auto server = relay::StartOn(argv[1], argv[2], "sk-orv-bench-token", argv[3], nullptr, timing,
                             recorder ? recorder->Hook() : relay::Record(), {argc >= 6 ? argv[5] : "", nullptr});
  if (!server) {
    std::cerr << server.error().Message() << "\n";
    return 1;
  }
  std::cout << "ready " << (*server)->BaseURL() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (*server)->Stop();
  return 0;
}
