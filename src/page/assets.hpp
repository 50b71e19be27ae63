// The page routes: the markup, script and style sheet built into the executable.
#pragma once

#include "http/router.hpp"

#include <optional>
#include <string_view>

namespace orvi::page {

// A new router holding "GET /{$}", "GET /app.js" and "GET /style.css". Each call makes a fresh
// router, so routes one caller adds never appear on another's.
http::router assets();

// The built-in file "ui/<name>", or nothing.
std::optional<std::string_view> embedded_file(std::string_view path);

// The Content-Type for a file name by its extension, with "; charset=utf-8".
std::string_view content_type(std::string_view name);

}  // namespace orvi::page
