#include "http/host.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(IsValidHostTest, Table) {
  const struct {
    std::string_view text;
    bool want;
  } cases[] = {
      {"localhost", true},
      {"localhost:8000", true},
      {"127.0.0.1:8000", true},
      {"[::1]:8000", true},
      {"[::1]", true},
      {"host:", true},
      {"a-b.example_~", true},
      {"a%41", true},
      // Names that begin like an IPv4 address are names all the same.
      {"127.0.0.1identity", true},
      {"1.2.3.4.example:8000", true},
      {"1.2.3.4-a", true},
      {"256.1.1.1", true},
      {"a!$&'()*+,;=", true},
      {"1.2.3.4x:80x", false},
      {"1.2.3.4x:", true},
      {"1.2.3.4%zz", false},
      {"1.2.3.4/x", false},
      {"1.2.3.4x@host", false},
      {"", false},
      {":8000", false},
      {"a b", false},
      {"a/b", false},
      {"[::1", false},
      {"[]", false},
      {"[::1]x", false},
      {"::1", false},
      {"host:80x", false},
      {"host:-1", false},
      {"@x", false},
      {"user@host", false},
      {"a%zz", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(http::is_valid_host(c.text), c.want);
  }
}

TEST(IsValidHostTest, RemembersNoHostThatDiffersByOneByte) {
  // A valid host is remembered; a host of the same length that differs from
  // it in any one byte, at any length around and past the remembered bytes,
  // must still be judged by itself.
  for (std::size_t size = 1; size <= 70; ++size) {
    const std::string valid(size, 'a');
    for (std::size_t at = 0; at < size; ++at) {
      std::string other = valid;
      other[at] = ' ';
      SCOPED_TRACE(testing::Message() << "size " << size << ", byte " << at);
      ASSERT_TRUE(http::is_valid_host(valid));
      ASSERT_FALSE(http::is_valid_host(other));
    }
  }
}

}  // namespace
