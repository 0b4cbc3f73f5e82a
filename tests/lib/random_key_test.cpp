// The shared random key: the page's bridge key and the ids of granted files.
#include <gtest/gtest.h>

#include <string>

#include "lib/random_key.hpp"

namespace tarnwick {
namespace {

TEST(RandomKeyTest, ThirtyTwoLowerCaseHexDigitsNeverTheSameTwice) {
  const std::string key = random_key();
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  EXPECT_NE(random_key(), key);
}

}  // namespace
}  // namespace tarnwick
