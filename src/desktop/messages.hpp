// The desktop bridge's own error messages, shown to the guest as they are.
#pragma once

#include <string_view>

namespace orvi::desktop::messages {

// the relay could not form the upstream request (500)
inline constexpr std::string_view request_not_built = "ساخت درخواست ممکن نشد.";
// the upstream could not be reached or did not answer in time (502)
inline constexpr std::string_view upstream_unreachable = "سرور در دسترس نیست. اتصال شبکه را بررسی کن.";
// a format request that did not come from the page of this bridge (403)
inline constexpr std::string_view local_request_invalid = "درخواست محلی نامعتبر است.";
// code over 96000 bytes (413)
inline constexpr std::string_view code_too_long = "کد بیش از حد طولانی است.";

}  // namespace orvi::desktop::messages
