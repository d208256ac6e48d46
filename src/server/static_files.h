// Serving files from the static folder: safe path resolution, content types, cache validators.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "socketio/http_host.h"

namespace talvanix::server {

// The file under `root` that the still percent-encoded `relative` (the part after "/static/")
// names, or nothing when it would leave `root`, uses encoded separators, backslashes, NUL bytes,
// empty, "." or ".." segments, or is not a regular file.
std::optional<std::filesystem::path> resolve_static_path(const std::filesystem::path& root,
                                                         std::string_view relative);

// The Content-Type header value for a file name, by its extension.
std::string content_type_for(const std::filesystem::path& file);

// A complete answer for GET /static/<relative>: 200 with the file, 304 when the request's
// validators still match, 404 otherwise.
sio::HttpResponse serve_static(const std::filesystem::path& root, std::string_view relative,
                               const sio::HttpRequest& request);

}  // namespace talvanix::server
