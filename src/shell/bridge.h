#pragma once

// The five calls between the application logic and the native side. Arguments are plain
// values: NUL-terminated UTF-8 texts and 32-bit flags (0 false, anything else true). The caller
// keeps each text valid until its call returns; the callee copies what it keeps.

#include <cstdint>

extern "C" {

// Provided by the native side.
// Runs the native event loop on the calling (main) thread until assistantStop.
void assistantRun(const char* initialModel, std::int32_t international, std::int32_t smoke);
// Queues a status update to the main thread; updates apply in call order. Any thread.
void assistantUpdate(const char* text, std::int32_t connected, std::int32_t busy, std::int32_t show,
                     std::int32_t hide, std::int32_t clearToken);
// Queues the end of the event loop. Any thread.
void assistantStop(void);
// A modal alert, before any window exists; main thread only.
void assistantAlert(const char* message);

// Provided by the logic; called by the native side on the main thread.
void assistantAction(std::int32_t code, const char* token, const char* model, const char* folder,
                     std::int32_t lineIndex);
}

namespace shell {

enum ActionCode : std::int32_t {
  actionAutoConnect = 0,
  actionConnect = 1,
  actionInstall = 2,
  actionLaunch = 3,
  actionRestore = 4,
  actionTokenPage = 5,
  actionDashboard = 6,
  actionShowWindow = 7,
  actionQuit = 9,
};

}  // namespace shell
