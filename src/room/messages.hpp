// The room service's error messages, shown to the guest as they are.
#pragma once

#include <string_view>

namespace orvi::room::messages {

// wrong or missing key (401)
inline constexpr std::string_view bad_key = "کد ورود معتبر نیست.";
// turn ID, blank text or text too long (400)
inline constexpr std::string_view bad_entry = "شناسه یا طول متن معتبر نیست.";
// a turn with this ID and another text exists (409)
inline constexpr std::string_view duplicate_id = "شناسه تکراری است.";
// 12 or more turns wait for an answer (429)
inline constexpr std::string_view queue_full = "صف پر است. پس از دریافت پاسخ دوباره بفرست.";
// no turn with this ID (404)
inline constexpr std::string_view not_found = "پیام پیدا نشد.";
// answered with another text, or not the pending turn (409)
inline constexpr std::string_view not_pending =
    "پیام پیش‌تر پاسخ گرفته یا نوبت آن نرسیده است.";
// GET /ops/pending with a wait that is not a whole number of seconds from 0 to 15 (400)
inline constexpr std::string_view bad_wait = "مقدار wait نامعتبر است.";
// the room file could not be saved (500)
inline constexpr std::string_view save_failed = "ذخیره روی سرور انجام نشد.";

}  // namespace orvi::room::messages
