// Where the program's resource files (templates/, static/) are found.
#pragma once

#include <filesystem>
#include <string>

namespace talvanix {

// The resource root joined with `relative_path`; the file's existence is not tested.
// The root is the working directory current at the moment of the call, made absolute.
std::string get_resource_path(const std::filesystem::path& relative_path);

// The directory holding the running executable (the build stages templates/ and static/ there).
// Falls back to the working directory when the executable's location cannot be read.
std::filesystem::path get_program_dir();

}  // namespace talvanix
