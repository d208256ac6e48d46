// The start-up check that every facility the program needs can be used on this machine now.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace talvanix {

struct Facility {
  std::string name;               // as shown to the user
  std::function<bool()> present;  // true when usable now; an exception counts as missing
};

struct FacilityList {
  std::vector<Facility> required;  // in the order they are tested
  std::vector<Facility> optional;
  std::string install_command;
};

// The facilities of this platform and the command that installs them.
FacilityList default_facilities();

// Tests every facility and writes the report of missing ones to `out`. True when none required
// is missing.
bool check_dependencies(const FacilityList& facilities, std::ostream& out);
bool check_dependencies();

}  // namespace talvanix
