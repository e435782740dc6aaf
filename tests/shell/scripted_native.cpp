// A native side for tests, linked in place of the window. It speaks a line protocol:
// stdout: "hidden" (before run, for a background start), "show", "run <international> <smoke> <model>", "update <connected><busy><show><hide><clear> <text>",
//         "report <finished> <text>", "alert <text>", "conflict <details, lines joined by \" / \">", "stopped";
// stdin: "action <code> <line>\t<token>\t<model>\t<folder>", "doctor <turn>".
// Like the window, it sends action 0 once at launch (not in smoke mode), runs every action and
// applies every update on the main thread, in order.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "window/bridge.h"

namespace {

// The main thread's queue; a task returns false to end the loop. Never destroyed: the stdin
// reader and the logic's tasks may still post while the process ends.
struct mainQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<bool()>> tasks;
};
mainQueue& q = *new mainQueue;

void post(std::function<bool()> task) {
  {
    std::lock_guard lock(q.mu);
    q.tasks.push_back(std::move(task));
  }
  q.cv.notify_one();
}

void emit(const std::string& line) {
  std::cout << line << std::endl;
}

std::string field(std::istream& in) {
  std::string s;
  std::getline(in, s, '\t');
  return s;
}

}  // namespace

extern "C" void assistantRun(const char* model, std::int32_t international, std::int32_t smoke) {
  emit("run " + std::to_string(international) + " " + std::to_string(smoke) + " " + model);
  if (!smoke) post([] {
      assistantAction(0, "", "", "", 0);
      return true;
    });
  std::thread([] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.starts_with("doctor ")) {
        post([turn = std::stoi(line.substr(7))] {
          assistantDoctor(turn);
          return true;
        });
      }
      if (!line.starts_with("action ")) continue;
      post([line] {
        std::istringstream in(line.substr(7));
        int code = 0, index = 0;
        in >> code >> index;
        in.get();
        const std::string token = field(in), model = field(in), folder = field(in);
        assistantAction(code, token.c_str(), model.c_str(), folder.c_str(), index);
        return true;
      });
    }
  }).detach();
  for (;;) {
    std::function<bool()> task;
    {
      std::unique_lock lock(q.mu);
      q.cv.wait(lock, [] { return !q.tasks.empty(); });
      task = std::move(q.tasks.front());
      q.tasks.pop_front();
    }
    if (!task()) break;
  }
  emit("stopped");
}

extern "C" void assistantUpdate(const char* text, std::int32_t connected, std::int32_t busy, std::int32_t show,
                                std::int32_t hide, std::int32_t clearToken) {
  std::string line = "update " + std::to_string(connected != 0) + std::to_string(busy != 0) +
                     std::to_string(show != 0) + std::to_string(hide != 0) + std::to_string(clearToken != 0) + " " +
                     text;
  post([line = std::move(line)] {
    emit(line);
    return true;
  });
}

extern "C" void assistantWaiting(std::int32_t) {}

extern "C" void assistantReport(const char* text, std::int32_t finished) {
  post([line = "report " + std::to_string(finished != 0) + " " + text] {
    emit(line);
    return true;
  });
}

// Nothing on stdin asks for usage.
void assistantUsageReport(const std::expected<window::UsageView, std::string>&) {}
void assistantBalanceReport(const std::optional<std::string>&) {}

extern "C" void assistantStartHidden(void) { emit("hidden"); }

extern "C" void assistantShow(void) {
  post([] {
    emit("show");
    return true;
  });
}

extern "C" void assistantModel(const char* model) {
  post([line = std::string("model ") + model] {
    emit(line);
    return true;
  });
}

extern "C" void assistantConflict(const char* details) {
  std::string line = std::string("conflict ") + details;
  for (auto at = line.find('\n'); at != std::string::npos; at = line.find('\n', at)) line.replace(at, 1, " / ");
  post([line = std::move(line)] {
    emit(line);
    return true;
  });
}

extern "C" void assistantEntryLeft(const char* details) {
  post([line = std::string("entry ") + details] {
    emit(line);
    return true;
  });
}

extern "C" void assistantBackupDamaged(const char* details) {
  post([line = std::string("backup ") + details] {
    emit(line);
    return true;
  });
}

extern "C" void assistantStop(void) {
  post([] { return false; });
}

// With ORVANE_SCRIPTED_MODAL_ALERT set, the alert stays up as the window's modal one does,
// until the user (here: a signal) ends it; at most 30 s.
extern "C" void assistantAlert(const char* message) {
  emit(std::string("alert ") + message);
  if (std::getenv("ORVANE_SCRIPTED_MODAL_ALERT") != nullptr) std::this_thread::sleep_for(std::chrono::seconds(30));
}

// The answer is ORVANE_SCRIPTED_ASK: "1" presses the action.
extern "C" std::int32_t assistantAsk(const char* message, const char* action) {
  emit(std::string("ask ") + action + " " + message);
  const char* answer = std::getenv("ORVANE_SCRIPTED_ASK");
  return answer != nullptr && std::string_view(answer) == "1" ? 1 : 0;
}

// Lines on standard output need no display.
extern "C" std::int32_t assistantCanShow(void) { return 1; }
