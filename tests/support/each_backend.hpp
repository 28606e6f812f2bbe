// Tests over sockets run once on each loop backend, and io_uring's once more
// accepting by system call, as it does on kernels before 6.10; io_uring's
// are skipped where the kernel or its policy refuses it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "net/server.hpp"
#include "net/uring_backend.hpp"

namespace test_support {

// The loops a test runs on.
struct loops {
  net::backend backend;
  bool accept_in_ring = true;  // io_uring: see server_options::accept_in_ring
};

// The fixture of a test suite run on each backend.
class each_backend : public ::testing::TestWithParam<loops> {
 protected:
  void SetUp() override {
    if (GetParam().backend != net::backend::io_uring) return;
    if (const net::failure refused = net::uring_backend::probe(); refused.code)
      GTEST_SKIP() << "no io_uring here: " << refused.text;
  }

  // Options that run the server on the loops of this run.
  net::server_options loop_options() const {
    net::server_options options;
    options.backend = GetParam().backend;
    options.accept_in_ring = GetParam().accept_in_ring;
    return options;
  }
};

// Both backends, io_uring in both ways of accepting, for INSTANTIATE_TEST_SUITE_P.
inline auto all_backends() {
  return ::testing::Values(loops{net::backend::epoll}, loops{net::backend::io_uring},
                           loops{net::backend::io_uring, false});
}

// A test's name suffix: its loops.
inline std::string backend_name(const ::testing::TestParamInfo<loops>& info) {
  if (info.param.backend == net::backend::epoll) return "epoll";
  return info.param.accept_in_ring ? "io_uring" : "io_uring_accept4";
}

}  // namespace test_support
