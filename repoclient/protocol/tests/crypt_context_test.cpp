/*
 * Lets eight threads call AcquireCryptContext concurrently, each storing into its own element of
 * seen, and expects one shared nonzero handle.
 */
#include "protocol/crypt_context.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace repoclient {
namespace {

TEST(CryptContextTest, ConcurrentFirstUsesShareOneContext) {
  std::vector<HCRYPTPROV> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = AcquireCryptContext(); });
  for (auto& t : threads) t.join();
  EXPECT_NE(seen[0], 0u);
  for (HCRYPTPROV c : seen) EXPECT_EQ(c, seen[0]);
}

}  // namespace
}  // namespace repoclient
