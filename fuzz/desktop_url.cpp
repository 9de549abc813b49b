// The desktop's URL parser (deep links, the daemon and sign-in addresses). Besides not crashing:
// what it parses serialises to a URL that parses again to the same serialisation, as the URL
// Standard's serialiser promises.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "lib/url/url.hpp"

namespace {

[[noreturn]] void fault(const char* what, std::string_view input, std::string_view detail) {
  std::fprintf(stderr, "desktop_url: %s\ninput: %.*s\ndetail: %.*s\n", what, static_cast<int>(input.size()),
               input.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto url = lumox::desktop::url::parse_url(input);
  if (!url) return 0;
  const std::string href = url->href();
  auto again = lumox::desktop::url::parse_url(href);
  if (!again) fault("the serialisation does not parse", input, href);
  if (again->href() != href) fault("the serialisation parses to another URL", input, href + " -> " + again->href());
  return 0;
}
