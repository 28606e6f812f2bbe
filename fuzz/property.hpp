// The one way fuzz targets fail: a property that does not hold is named on
// standard error, then the process traps, which libFuzzer and the corpus
// replay both report as a crash on the current input.
#pragma once

#include <cstdio>
#include <string_view>

namespace fuzz {

// Traps unless `holds`; `property` says what was expected.
inline void require(bool holds, const char* property, std::string_view detail = {}) {
  if (holds) return;
  std::fprintf(stderr, "property violated: %s\n", property);
  if (!detail.empty()) std::fprintf(stderr, "  detail: %.*s\n", static_cast<int>(detail.size()), detail.data());
  __builtin_trap();
}

}  // namespace fuzz
