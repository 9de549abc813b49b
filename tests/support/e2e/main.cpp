// The main of every e2e test executable: each run (ctest starts one per test) gets a private
// network namespace before any test starts a program or a thread.
#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>

#include "support/private_network.hpp"

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::string_view(argv[i]) == "--gtest_list_tests";
  // Listing the tests (the build does it) starts nothing and needs no namespace.
  if (!listing) {
    if (auto failure = lumox::test::enter_private_network(); !failure.empty()) {
      std::fprintf(stderr,
                   "e2e tests run in a private network namespace, and none could be made (%s): run them as root, "
                   "or where unprivileged user namespaces are allowed\n",
                   failure.c_str());
      return 1;
    }
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
