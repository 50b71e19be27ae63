// The kept files on Windows: directories and files made with an access list that names the user
// alone, and a file replaced by a flushed new one moved over it with write-through.
#include "platform/files.hpp"

#include "core/secure_random.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include <windows.h>

// After windows.h, whose declarations it needs.
#include <sddl.h>

namespace orvi::platform {
namespace fs = std::filesystem;
namespace {

error_code win_code(DWORD code = ::GetLastError()) {
  return error_code(static_cast<int>(code), boost::system::system_category());
}

error win_error(std::string_view op, const fs::path& p, DWORD code = ::GetLastError()) {
  return error(win_code(code), std::string(op) + " " + p.string());
}

// A handle closed on every way out of a scope.
class handle_guard {
 public:
  explicit handle_guard(HANDLE h) : h_(h) {}
  handle_guard(const handle_guard&) = delete;
  handle_guard& operator=(const handle_guard&) = delete;
  ~handle_guard() { close(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  // Closes now and reports whether that succeeded.
  bool close() {
    bool ok = !valid() || ::CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};

// A security descriptor whose access list gives the current user full control and nobody else
// anything, inherited by what is made inside, and protected from the parent's entries.
class private_descriptor {
 public:
  private_descriptor() {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return;
    handle_guard token(raw);
    DWORD size = 0;
    ::GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !::GetTokenInformation(raw, TokenUser, buffer.data(), size, &size)) return;
    LPWSTR sid = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) return;
    std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
    ::LocalFree(sid);
    ::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_, nullptr);
  }
  private_descriptor(const private_descriptor&) = delete;
  private_descriptor& operator=(const private_descriptor&) = delete;
  ~private_descriptor() {
    if (descriptor_) ::LocalFree(descriptor_);
  }

  // For CreateFile and CreateDirectory; nothing (the defaults) when the descriptor could not be made.
  SECURITY_ATTRIBUTES* attributes() {
    if (!descriptor_) return nullptr;
    attributes_ = {sizeof attributes_, descriptor_, FALSE};
    return &attributes_;
  }

  PSECURITY_DESCRIPTOR get() const { return descriptor_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// A file that another program (a virus scanner, an indexer) holds open for a moment cannot be
// replaced until it lets go: the move is tried a few times before it counts as failed.
bool move_over(const fs::path& from, const fs::path& to) {
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    DWORD code = ::GetLastError();
    if (attempt == 9 || (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::SetLastError(code);
  }
}

error_code write_all(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    DWORD part = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 24));
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), part, &written, nullptr)) return win_code();
    data.remove_prefix(written);
  }
  return {};
}

}  // namespace

result<std::string> read_file(const fs::path& path, std::size_t limit) {
  handle_guard h(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return win_error("open", path);
  std::string data;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return win_error("read", path);
    if (n == 0) return data;
    data.append(buf, n);
    if (data.size() > limit)
      return error(boost::system::errc::make_error_code(boost::system::errc::file_too_large), "read " + path.string());
  }
}

error make_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  private_descriptor secure;
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (!partial.has_relative_path()) continue;  // a drive or the root
    DWORD attributes = ::GetFileAttributesW(partial.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return error(boost::system::errc::make_error_code(boost::system::errc::not_a_directory),
                     "mkdir " + partial.string());
      continue;
    }
    if (!::CreateDirectoryW(partial.c_str(), secure.attributes()) && ::GetLastError() != ERROR_ALREADY_EXISTS)
      return win_error("mkdir", partial);
  }
  return {};
}

error make_private(const fs::path& dir) {
  private_descriptor secure;
  if (!secure.get()) return win_error("chmod", dir);
  if (!::SetFileSecurityW(dir.c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, secure.get()))
    return win_error("chmod", dir);
  return {};
}

error remove_file(const fs::path& path) {
  if (!::DeleteFileW(path.c_str())) {
    DWORD code = ::GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) return win_error("remove", path, code);
  }
  return {};
}

replace_result replace_file(const fs::path& path, std::span<const std::string_view> parts, std::string_view temp_prefix,
                            std::string_view verb) {
  private_descriptor secure;
  fs::path dir = path.parent_path();
  fs::path tmp;
  HANDLE raw = INVALID_HANDLE_VALUE;
  for (int attempt = 0; raw == INVALID_HANDLE_VALUE && attempt < 16; ++attempt) {
    tmp = dir / (std::string(temp_prefix) + random_hex(8));
    raw = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, secure.attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (raw == INVALID_HANDLE_VALUE) return {win_error("create", tmp)};
  handle_guard h(raw);

  error_code err;
  for (std::size_t i = 0; !err && i < parts.size(); ++i) err = write_all(h.get(), parts[i]);
  if (!err && !::FlushFileBuffers(h.get())) err = win_code();
  if (!h.close() && !err) err = win_code();
  // Write-through: the move is on the disk when it returns, so no flush of the folder follows.
  if (!err && !move_over(tmp, path)) err = win_code();
  if (err) {
    ::DeleteFileW(tmp.c_str());
    return {error(err, std::string(verb) + " " + path.string())};
  }
  return {{}, true};
}

struct read_only_file::native {
  explicit native(HANDLE handle) : h(handle) {}
  native(const native&) = delete;
  native& operator=(const native&) = delete;
  ~native() { ::CloseHandle(h); }
  HANDLE h;
};

read_only_file::read_only_file(std::unique_ptr<native> n) : native_(std::move(n)) {}
read_only_file::~read_only_file() = default;

result<std::shared_ptr<read_only_file>> read_only_file::open(const fs::path& path) {
  // Backup semantics let a folder open too, so that it is told apart from a forbidden file.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return win_error("open", path);
  auto file = std::make_shared<read_only_file>(std::make_unique<native>(h));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return win_error("stat", path);
  file->regular_ = ::GetFileType(h) == FILE_TYPE_DISK && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
  file->size_ = (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // FILETIME counts 100 ns from 1601.
  std::uint64_t ticks = (std::uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
  std::int64_t seconds = static_cast<std::int64_t>(ticks / 10000000) - 11644473600;
  if (seconds != 0) file->modified_ = seconds;
  return file;
}

result<std::size_t> read_only_file::read_at(char* dest, std::size_t n, std::uint64_t offset) const {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  DWORD part = static_cast<DWORD>(std::min<std::size_t>(n, 1 << 30));
  if (!::ReadFile(native_->h, dest, part, &got, &at)) {
    DWORD code = ::GetLastError();
    if (code == ERROR_HANDLE_EOF) return std::size_t(0);
    return error(win_code(code), "read");
  }
  return static_cast<std::size_t>(got);
}

}  // namespace orvi::platform
