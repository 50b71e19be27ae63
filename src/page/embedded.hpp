// The page files as the build embeds them (the table is generated from ui/).
#pragma once

#include <cstddef>
#include <string_view>

namespace orvi::page {

struct embedded {
  std::string_view name;  // "ui/index.html"
  std::string_view data;
};

extern const embedded embedded_files[];
extern const std::size_t embedded_count;

}  // namespace orvi::page
