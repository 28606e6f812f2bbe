// Runs an action when the scope ends, however it ends: a failed ASSERT
// returns from the test function, and a thread still joinable then would
// end the whole test program.
#pragma once

#include <utility>

namespace test_support {

template <class Action>
class on_exit {
 public:
  explicit on_exit(Action action) : action_(std::move(action)) {}
  ~on_exit() { action_(); }
  on_exit(const on_exit&) = delete;
  on_exit& operator=(const on_exit&) = delete;

 private:
  Action action_;
};

}  // namespace test_support
