#include <gtest/gtest.h>

#include "update/install.h"

namespace {

TEST(HealthAddress, AnAddressWithoutHostIsAskedOnLoopback) {
  struct Case {
    std::string listen, address;
  } cases[] = {
      {":8443", "127.0.0.1:8443"},
      {"127.0.0.1:9000", "127.0.0.1:9000"},
      {"[::1]:9000", "[::1]:9000"},
      {"panel.local:8443", "panel.local:8443"},
  };
  for (const auto& c : cases) EXPECT_EQ(update::HealthAddress(c.listen), c.address) << c.listen;
}

}  // namespace
