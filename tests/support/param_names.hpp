// Names for the cases of parameterised tests, so that ctest lists a case by what it checks instead
// of by the bytes of its parameter.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace lumox::test {

// The case's number and an underscore, then the letters and digits of `text` with every other run of bytes as one
// underscore (test names may hold nothing else), at most 60 of them.
inline std::string case_name(std::size_t index, std::string_view text) {
  std::string name = std::to_string(index) + '_';
  for (unsigned char c : text) {
    if (name.size() >= 60) break;
    if (std::isalnum(c)) name += static_cast<char>(c);
    else if (name.back() != '_') name += '_';
  }
  while (name.back() == '_') name.pop_back();
  return name;
}

// A name generator for INSTANTIATE_TEST_SUITE_P that names each case by `text_of(param)`.
template <class Param, class TextOf>
auto named_by(TextOf text_of) {
  return [text_of](const ::testing::TestParamInfo<Param>& info) { return case_name(info.index, text_of(info.param)); };
}

}  // namespace lumox::test
