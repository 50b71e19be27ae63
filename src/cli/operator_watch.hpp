// The operator commands that wait for work: next prints the pending turn once there is one; watch
// answers every turn with what a program prints for it.
#pragma once

#include "cli/operator_commands.hpp"

#include <chrono>
#include <cstdio>
#include <span>
#include <string>

namespace orvi::cli {

// The longest wait the commands ask the room server to hold a request for; the outbound client's
// exchange time-out (20 s) stays above it.
inline constexpr std::chrono::seconds held_request{15};

// What next and watch take from the environment.
struct wait_settings {
  // ORVI_WATCH_BACKOFF_MS: the pause after a failure; it doubles on each failure in a row, up to
  // max_backoff_factor times itself (5 s up to 5 minutes by default).
  std::chrono::milliseconds backoff{5000};
  // ORVI_WATCH_TIMEOUT: how many seconds watch lets its program run before ending it.
  std::chrono::seconds child_time{300};
};
inline constexpr int max_backoff_factor = 60;

// Reads the settings; a variable that is set but not a whole number (or is 0) is an error naming it.
result<wait_settings> wait_settings_from_environment();

// next [SECONDS]: waits until a turn is pending, at most SECONDS (without end when absent), writes the
// reply of GET /ops/pending to out and returns success. When SECONDS pass with nothing pending it
// writes {"pending":null} and returns errc::nothing_pending. A room server that cannot be reached is
// tried again after a back-off while SECONDS allow.
error run_next(const std::string& operator_key, std::span<const std::string> args, std::FILE* out,
               const room_sender& send, const wait_settings& settings);

// watch CMD [ARG...]: runs until interrupted, answering each pending turn with what CMD prints for it
// (see the README). One line on log per turn answered and per failure. Returns only on a failure that
// trying again cannot mend: CMD cannot be started, or the room refuses the key.
error run_watch(const std::string& operator_key, std::span<const std::string> args, std::FILE* log,
                const room_sender& send, const wait_settings& settings);

}  // namespace orvi::cli
