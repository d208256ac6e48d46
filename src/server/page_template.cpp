// Template rendering for the control page.
#include "server/page_template.h"

namespace talvanix::server {
namespace {

// Strips only ASCII space, tab, CR and LF from both ends, so "{{  version\n}}" looks up "version".
std::string_view trim(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Accepts ASCII letters, digits and underscore with no leading digit: "user_1" passes, while "1x",
// "a.b" and "" fail, and failing text is copied through verbatim by render_template.
bool is_name(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  // Every character yields at least one output character, so the input size is a lower bound on
  // the result.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string render_template(std::string_view source, const TemplateValues& values) {
  std::string out;
  out.reserve(source.size());
  std::size_t pos = 0;
  while (pos < source.size()) {
    auto open = source.find("{{", pos);
    // An unmatched "{{" or "}}" ends the scan here; the append after the loop then copies
    // everything from pos onward unchanged.
    if (open == std::string_view::npos) break;
    auto close = source.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    out.append(source.substr(pos, open - pos));
    auto name = trim(source.substr(open + 2, close - open - 2));
    if (is_name(name)) {
      auto it = values.find(name);
      // A valid name that values lacks is dropped, so nothing replaces the tag.
      if (it != values.end()) out += html_escape(it->second);
    } else {
      out.append(source.substr(open, close + 2 - open));
    }
    pos = close + 2;
  }
  out.append(source.substr(pos));
  return out;
}

}  // namespace talvanix::server
