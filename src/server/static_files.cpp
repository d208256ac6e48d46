// Static file answers; paths are checked before the file system is touched.
#include "server/static_files.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace talvanix::server {
namespace fs = std::filesystem;
namespace {

// Gives 0 to 15 for a hex digit of either case, and -1 for anything else so the caller can refuse
// the escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX; refuses malformed escapes and any escape that would produce a separator or NUL,
// so that an encoded "/" can never join two segments.
std::optional<std::string> percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // A '%' needs two more characters, so "%4" or a lone "%" at the end fails the whole decode.
    if (i + 2 >= in.size()) return std::nullopt;
    int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Example: "%41" gives 4*16+1 = 65; "%2F" gives '/', which the next line refuses.
    char c = static_cast<char>(hi * 16 + lo);
    if (c == '/' || c == '\\' || c == '\0') return std::nullopt;
    out += c;
    i += 2;
  }
  return out;
}

// Runs on decoded text, so "%2e%2e" arrives here as ".." and is refused.
bool safe_segment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  return std::none_of(segment.begin(), segment.end(),
                      [](char c) { return c == '\\' || c == '\0' || c == ':'; });
}

// Compares path elements, not characters, so a root ending in "static" does not contain a sibling
// ending in "static2"; the candidate must have more elements than the root, so the root itself is
// refused.
bool inside(const fs::path& root, const fs::path& candidate) {
  auto r = root.begin(), c = candidate.begin();
  for (; r != root.end(); ++r, ++c)
    if (c == candidate.end() || *r != *c) return false;
  return c != candidate.end();
}

// Produces weekday, two-digit day, month name, four-digit year and time in UTC followed by "GMT",
// 29 characters, which fits the 40-byte buffer.
std::string http_date(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  static constexpr std::array<const char*, 7> days{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Header names arrive lower-cased.
std::string header_of(const sio::HttpRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers)
    if (key == name) return value;
  return {};
}

sio::HttpResponse not_found() {
  return {404, {{"Content-Type", "text/plain; charset=utf-8"}}, "Not Found"};
}

}  // namespace

std::optional<fs::path> resolve_static_path(const fs::path& root, std::string_view relative) {
  if (relative.empty() || relative.find('\0') != std::string_view::npos) return std::nullopt;
  auto decoded = percent_decode(relative);
  if (!decoded) return std::nullopt;
  fs::path joined = root;
  std::string_view rest = *decoded;
  while (true) {
    // Example: "css/app.css" becomes root/css/app.css; "a//b" or a leading or trailing '/' yields
    // an empty segment, which safe_segment refuses.
    auto slash = rest.find('/');
    auto segment = rest.substr(0, slash);
    if (!safe_segment(segment)) return std::nullopt;
    joined /= fs::path(std::string(segment));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Symbolic links must not lead out either.
  std::error_code ec;
  // Both paths are canonicalised so the containment check compares resolved paths, links included;
  // canonical fails on a path that does not exist, so a missing file also gives nothing.
  auto real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  auto real = fs::canonical(joined, ec);
  if (ec || !inside(real_root, real) || !fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

std::string content_type_for(const fs::path& file) {
  static const std::vector<std::pair<std::string, std::string>> types{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".webmanifest", "application/manifest+json"},
  };
  // Only the last dot part counts, lower-cased: "app.min.JS" gives ".js".
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [e, type] : types)
    if (e == ext) return type;
  // Unlisted extensions get a generic binary type, which the nosniff header in serve_static keeps
  // browsers from second-guessing.
  return "application/octet-stream";
}

sio::HttpResponse serve_static(const fs::path& root, std::string_view relative,
                               const sio::HttpRequest& request) {
  auto file = resolve_static_path(root, relative);
  if (!file) return not_found();
  std::error_code ec;
  auto size = fs::file_size(*file, ec);
  auto mtime = fs::last_write_time(*file, ec);
  if (ec) return not_found();
  auto sys_time = std::chrono::file_clock::to_sys(mtime);
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(sys_time.time_since_epoch()).count();
  // The tag is the modification time in nanoseconds and the size, both in hex and quoted: 0x1f ns
  // and 42 bytes give "1f-2a" in quotes, so it changes when either changes.
  char etag[64];
  std::snprintf(etag, sizeof etag, "\"%llx-%llx\"", static_cast<unsigned long long>(ns),
                static_cast<unsigned long long>(size));
  std::string last_modified = http_date(std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys_time)));

  // The page's files change with each build; browsers revalidate rather than guess.
  std::vector<std::pair<std::string, std::string>> headers{
      {"Content-Type", content_type_for(*file)},
      {"Cache-Control", "no-cache"},
      {"ETag", etag},
      {"Last-Modified", last_modified},
      {"X-Content-Type-Options", "nosniff"},
  };
  auto if_none_match = header_of(request, "if-none-match");
  // When If-None-Match is present, If-Modified-Since is ignored; "*" or any header text containing
  // our quoted tag counts as a match, while If-Modified-Since must equal our Last-Modified string
  // exactly rather than be compared as a date.
  bool fresh = !if_none_match.empty()
                   ? (if_none_match == "*" || if_none_match.find(etag) != std::string::npos)
                   : header_of(request, "if-modified-since") == last_modified;
  if (fresh) {
    headers.erase(headers.begin());  // a 304 carries no body and so no type
    return {304, std::move(headers), {}};
  }
  // The whole file is read into memory; one that can no longer be opened gives 404.
  std::ifstream in(*file, std::ios::binary);
  if (!in) return not_found();
  std::ostringstream body;
  body << in.rdbuf();
  return {200, std::move(headers), std::move(body).str()};
}

}  // namespace talvanix::server
