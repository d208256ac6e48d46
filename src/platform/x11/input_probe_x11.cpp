// X11 probe: the display named by DISPLAY answers and carries the XTest extension.
#include "platform/input_probe.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace talvanix::platform {

InputProbe probe_input() {
  InputProbe result;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return result;
  result.display = true;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  result.synthetic_input = XTestQueryExtension(display, &event_base, &error_base, &major, &minor);
  XCloseDisplay(display);
  return result;
}

}  // namespace talvanix::platform
