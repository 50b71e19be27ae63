// Child processes: a program run to completion with its input and outputs held in memory, and a
// program started and left to itself. No shell is involved; arguments reach the program as given.
#pragma once

#include "core/error.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvi::platform {

struct run_limits {
  std::chrono::milliseconds time{10000};  // the child is killed when it runs longer
  std::size_t output = 16 << 20;          // per stream; the child is killed when it writes more
};

struct run_result {
  enum class end { exited, killed_on_time, killed_on_output, crashed } how = end::exited;
  int exit_status = 0;  // for end::exited
  std::string out;
  std::string err;
};

// Runs program (a path) with args, writes input to its standard input and closes it, and reads its
// standard output and error to their end, all at once so that neither side can block the other.
// Blocks the calling thread: call it from the blocking pool. Fails only when the child cannot start.
result<run_result> run_program(const std::string& program, const std::vector<std::string>& args, std::string_view input,
                               run_limits limits = {});

// Starts program with args and the null device as standard input, output and error, without waiting
// for it; a thread of its own waits for its end so that it leaves nothing behind. Fails when it
// cannot start.
error start_detached(const std::string& program, const std::vector<std::string>& args);

// Raises the process's soft limit on open files to its hard limit, so that a server can hold as many
// connections as the system allows it rather than the customary 1024. Best effort: a failure leaves
// the limit as it was.
void raise_open_file_limit();

// Makes standard input, output and error carry bytes unchanged, so that the program reads and
// writes the same bytes on every system (Windows would otherwise turn LF into CR LF and stop at ^Z).
void binary_stdio();

// The path of an executable file called name in one of the folders of PATH, in their order.
std::optional<std::string> find_on_path(std::string_view name);

}  // namespace orvi::platform
