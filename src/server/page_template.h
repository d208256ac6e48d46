// A small page template renderer: "{{ name }}" placeholders filled with HTML-escaped values.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace talvanix::server {

using TemplateValues = std::map<std::string, std::string, std::less<>>;

std::string html_escape(std::string_view text);

// Replaces each "{{ name }}" with the escaped value of `name` (empty when not given). Anything
// between the braces that is not a plain name is left as written.
std::string render_template(std::string_view source, const TemplateValues& values);

}  // namespace talvanix::server
