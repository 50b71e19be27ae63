// The files the servers keep (the room file, the certificate cache): read whole, directories made
// private to the user, and files replaced atomically and durably, so that a crash or a full disk
// leaves either the old file or the new one, whole.
#pragma once

#include "core/error.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvi::platform {

// The whole file; a file longer than limit bytes is refused as too large. Errors name the operation
// and the path ("open PATH", "read PATH").
result<std::string> read_file(const std::filesystem::path& path,
                              std::size_t limit = std::numeric_limits<std::size_t>::max());

// Makes dir and its missing parents, each new one private to the user. A path that exists but is not
// a directory is refused as not_a_directory.
error make_dirs(const std::filesystem::path& dir);

// Takes every right on dir from everybody but its owner.
error make_private(const std::filesystem::path& dir);

// Removes the file at path; one that is already gone is no error.
error remove_file(const std::filesystem::path& path);

struct replace_result {
  error err;              // the first error met, if any
  bool replaced = false;  // path holds the new data (true also when only the directory flush failed)
};

// Replaces path by the parts, one after another: a new file private to the user, named temp_prefix and 16 random hex
// digits, beside path, written, flushed and closed, then renamed over path, and the directory flushed (on Windows the
// rename is written through instead). On a failure before the rename the old file is whole and the new one is removed.
// A failure to create the new file reads "create TEMP"; a later one before the rename "VERB PATH"; the flush "sync
// DIR".
replace_result replace_file(const std::filesystem::path& path, std::span<const std::string_view> parts,
                            std::string_view temp_prefix, std::string_view verb);

// The same with data in one piece.
inline replace_result replace_file(const std::filesystem::path& path, std::string_view data,
                                   std::string_view temp_prefix, std::string_view verb) {
  const std::string_view parts[] = {data};
  return replace_file(path, std::span<const std::string_view>(parts), temp_prefix, verb);
}

// A file opened for reading at any offset, by any number of readers at once.
class read_only_file {
 public:
  struct native;
  explicit read_only_file(std::unique_ptr<native> n);
  ~read_only_file();

  // Opens path for reading; a named pipe there cannot hold the open up. The error is the system's
  // own, so that a caller can tell a missing file from a forbidden one.
  static result<std::shared_ptr<read_only_file>> open(const std::filesystem::path& path);

  bool regular() const noexcept { return regular_; }
  std::uint64_t size() const noexcept { return size_; }
  std::optional<std::int64_t> modified() const noexcept { return modified_; }  // whole seconds since the epoch

  // Reads up to n bytes at offset; 0 at the end of the file. Blocks: call it from the blocking pool.
  result<std::size_t> read_at(char* dest, std::size_t n, std::uint64_t offset) const;

 private:
  std::unique_ptr<native> native_;
  bool regular_ = false;
  std::uint64_t size_ = 0;
  std::optional<std::int64_t> modified_;
};

}  // namespace orvi::platform
