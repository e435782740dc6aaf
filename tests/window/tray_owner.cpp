// Stands in for a desktop's system tray on a bare X server: it owns the tray selection that Qt
// looks for, so the window runs as it does on a desktop with a tray. Prints one line once the
// selection is held, then runs until killed or for at most the given number of seconds.

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

int main(int argc, char** argv) {
  const unsigned seconds = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 60;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return 1;
  const Window owner = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  const Atom tray = XInternAtom(display, "_NET_SYSTEM_TRAY_S0", False);
  XSetSelectionOwner(display, tray, owner, CurrentTime);
  XSync(display, False);
  if (XGetSelectionOwner(display, tray) != owner) return 1;
  std::puts("tray ready");
  std::fflush(stdout);
  sleep(seconds);
  XCloseDisplay(display);
  return 0;
}
