// Small file helpers for tests that check what the code under test wrote.
#pragma once

#include <filesystem>
#include <string>

namespace lumox::test {

// The whole file, byte for byte; empty when it cannot be read.
std::string slurp(const std::filesystem::path& file);

}  // namespace lumox::test
