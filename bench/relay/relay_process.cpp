// Runs one relay in a process of its own, so the benchmark can read its memory and CPU time.
// Usage: relay_process LISTEN LINE KEY   (prints "ready" when listening; ends on stdin EOF)
#include <cstdio>
#include <iostream>
#include <string>

#include "relay/server.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  auto server = relay::start(argv[1], argv[2], "sk-orv-bench-token", argv[3], nullptr);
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
