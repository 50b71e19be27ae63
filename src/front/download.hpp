// The download of the desktop executable on the public front.
#pragma once

#include "http/message.hpp"

#include <string>

namespace orvi::front {

// "GET /download/OrviChat.exe": the file "OrviChat.exe" of the data directory, as an attachment.
http::handler download(std::string data_dir);

}  // namespace orvi::front
