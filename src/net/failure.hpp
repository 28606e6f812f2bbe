// Failures as values: what the system said and a line that names the step.
#pragma once

#include <string>
#include <system_error>

namespace net {

// Why setting up or serving failed: the system's error and a line that names
// the operation and the address.
struct failure {
  std::error_code code;
  std::string text;
};

// `code` as the failure of `step`: the line "step: <the system's text>".
failure step_failure(std::string step, const std::error_code& code);

}  // namespace net
