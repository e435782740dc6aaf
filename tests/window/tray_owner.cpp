// Stands in for a desktop's system tray on a bare X server: it owns the tray selection that Qt
// looks for, so the window runs as it does on a desktop with a tray. Prints one line once the
// selection is held, then runs until killed or for at most the given number of seconds. With a
// file named after the seconds, it appends "docked" to it for each icon that asks to be docked.
// Usage: tray_owner [seconds] [dock-log]

#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  const unsigned seconds = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 60;
  const char* dockLog = argc > 2 ? argv[2] : nullptr;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 1;
  const Window owner = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  const Atom tray = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
  const Atom opcode = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
  XSetSelectionOwner(display, tray, owner, CurrentTime);
  XSync(display, False);
  if (XGetSelectionOwner(display, tray) != owner) return 1;
  std::puts("tray ready");
  std::fflush(stdout);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{ConnectionNumber(display), POLLIN, 0};
    ::poll(&p, 1, 100);
    while (XPending(display) > 0) {
      XEvent e;
      XNextEvent(display, &e);
      // SYSTEM_TRAY_REQUEST_DOCK is opcode 0 in the second word.
      if (dockLog != nullptr && e.type == ClientMessage && e.xclient.message_type == opcode &&
          e.xclient.data.l[1] == 0) {
        if (FILE* f = std::fopen(dockLog, "a")) {
          std::fputs("docked\n", f);
          std::fclose(f);
        }
      }
    }
  }
  XCloseDisplay(display);
  return 0;
}
