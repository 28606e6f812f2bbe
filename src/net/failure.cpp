/*
 * Joins a step's name and the system's message into one failure.
 */
#include "net/failure.hpp"

#include <utility>

namespace net {

failure step_failure(std::string step, const std::error_code& code) {
  step += ": ";
  step += code.message();
  return {code, std::move(step)};
}

}  // namespace net
