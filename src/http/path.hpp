// Request paths: percent-decoding, cleaning and escaping for a Location header.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvi::http {

// The path with %XX escapes decoded, or nothing when an escape is malformed.
std::optional<std::string> unescape_path(std::string_view raw);

// The canonical form of a path: rooted, "." and ".." resolved, repeated slashes joined, and a trailing
// slash kept when the path had one.
std::string clean_path(std::string_view path);

// True when clean_path(path) == path, found without building the clean form.
bool is_clean_path(std::string_view path) noexcept;

// The path escaped for use in a URL.
std::string escape_path(std::string_view path);

}  // namespace orvi::http
