/*
 * Reads a whole file in binary mode into a string, giving an empty string when nothing can be
 * read.
 */
#include "support/files.hpp"

#include <fstream>
#include <sstream>

namespace lumox::test {

std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace lumox::test
