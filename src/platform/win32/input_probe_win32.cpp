// Windows probe: an interactive desktop is reachable; SendInput is part of every desktop session.
#include "platform/input_probe.h"

#include <windows.h>

namespace talvanix::platform {

InputProbe probe_input() {
  InputProbe result;
  HDESK desk = OpenInputDesktop(0, FALSE, GENERIC_READ);
  result.display = desk != nullptr || GetDesktopWindow() != nullptr;
  if (desk) CloseDesktop(desk);
  result.synthetic_input = result.display;
  return result;
}

}  // namespace talvanix::platform
