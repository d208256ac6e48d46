// Whether this machine can take synthetic input now: used by the start-up facility check.
#pragma once

namespace talvanix::platform {

struct InputProbe {
  bool display = false;  // the windowing system answers (an X display, or a Windows desktop)
  bool synthetic_input = false;  // pointer and key injection is available on it
};

// Opens and closes a connection to the display; never throws.
InputProbe probe_input();

}  // namespace talvanix::platform
