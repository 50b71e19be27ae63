/*
 * Passes a URL to the desktop's own launcher as a separate argument, without building a command
 * line here. Windows derives the launcher's full path from SystemRoot; other systems look it up
 * with find_on_path.
 */
#include "platform/browser.hpp"

#include "platform/process.hpp"

#include <cstdlib>

namespace orvi::platform {

std::string rundll32_path(std::string_view system_root) {
  // Trailing separators go first: "D:/Win//" becomes "D:/Win" before the rest is appended.
  std::string path(system_root.empty() ? std::string_view("C:\\Windows") : system_root);
  while (path.size() > 1 && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  return path + "\\System32\\rundll32.exe";
}

error open_browser(const std::string& url) {
#if defined(_WIN32)
  const char* root = std::getenv("SystemRoot");
  return start_detached(rundll32_path(root ? root : ""), {"url.dll,FileProtocolHandler", url});
#else
#if defined(__APPLE__)
  constexpr std::string_view launcher = "open";
#else
  constexpr std::string_view launcher = "xdg-open";
#endif
  auto program = find_on_path(launcher);
  if (!program) return error(make_error_code(boost::system::errc::no_such_file_or_directory), std::string(launcher));
  return start_detached(*program, {url});
#endif
}

}  // namespace orvi::platform
