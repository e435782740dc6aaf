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
#ifdef WINDOW_CONFLICT_AT_LAUNCH
  // The conflict dialog over the window, as the assistant opens it after a provider switch.
  assistantConflict(
      "config.toml 中由连接助手管理的设置（您原来的值、助手写入的值、现在的值）：\n"
      "  model_provider：您原来的 未设置；助手写入的 'orvane_assistant'；现在 'other_tool'（已被改动）\n"
      "  model：您原来的 'o3'；助手写入的 'gpt-5.6-terra'；现在 'gpt-5.6-terra'\n"
      "  model_reasoning_effort：您原来的 未设置；助手写入的 'high'；现在 'high'\n"
      "  openai_base_url：您原来的 未设置；助手写入的 'http://127.0.0.1:17861/v1'；现在 'http://127.0.0.1:17861/v1'\n"
      "  profile：您原来的 未设置；助手写入的 未设置；现在 未设置\n"
      "  [model_providers.orvane_assistant]：您原来的 未设置；助手写入的 助手的中转条目；现在 与助手写入的相同\n"
      "处理前，当前文件、原备份和您原来的配置会另存到 /home/me/.config/Orvane/ConnectionAssistant/codex-kept "
      "下的新文件夹；之后可以重新连接。");
#endif
#ifdef WINDOW_HIDDEN_AT_LAUNCH
  // A logic that takes the window off the screen at once, so the smoke check must fail.
  assistantUpdate("", 0, 0, 0, 1, 0);
#endif
  assistantRun("gpt-5.6-terra", 0, smoke ? 1 : 0);
  return 0;
}
