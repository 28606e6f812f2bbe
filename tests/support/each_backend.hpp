// Tests over sockets run once on each loop backend; io_uring's are skipped
// where the kernel or its policy refuses it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "net/server.hpp"
#include "net/uring_backend.hpp"

namespace test_support {

// The fixture of a test suite run on each backend.
class each_backend : public ::testing::TestWithParam<net::backend> {
 protected:
  void SetUp() override {
    if (GetParam() != net::backend::io_uring) return;
    if (const net::failure refused = net::uring_backend::probe(); refused.code)
      GTEST_SKIP() << "no io_uring here: " << refused.text;
  }
};

// Both backends, for INSTANTIATE_TEST_SUITE_P.
inline auto all_backends() { return ::testing::Values(net::backend::epoll, net::backend::io_uring); }

// A test's name suffix: its backend.
inline std::string backend_name(const ::testing::TestParamInfo<net::backend>& info) {
  return info.param == net::backend::epoll ? "epoll" : "io_uring";
}

}  // namespace test_support
