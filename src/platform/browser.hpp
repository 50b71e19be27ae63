// Opening a page in the user's default browser.
#pragma once

#include "core/error.hpp"

#include <string>
#include <string_view>

namespace orvi::platform {

// Starts the system's launcher for url and returns at once; a thread of its own waits for the
// launcher's end. On Windows the launcher is the shell's URL handler (rundll32 url.dll), on macOS
// "open", elsewhere "xdg-open" from PATH. Fails when the launcher cannot be started.
error open_browser(const std::string& url);

// The Windows shell's URL handler under the Windows folder system_root ("C:\Windows" when empty):
// system_root\System32\rundll32.exe, without a doubled separator.
std::string rundll32_path(std::string_view system_root);

}  // namespace orvi::platform
