// A URL parser and serialiser after the WHATWG URL Standard, for absolute URLs (no base URL).
//
// Written here because no packaged library follows the Standard: libcurl's URL API and
// Boost.URL implement RFC 3986, which differs in host handling (IPv4 forms, IDNA), percent-encode
// sets and path normalisation. Domain names go through ICU's UTS #46 processing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumox::desktop::url {

struct Url {
  std::string scheme;
  std::string username;
  std::string password;
  std::optional<std::string> host;  // serialised: a domain, dotted IPv4, [IPv6], an opaque host or ""
  std::optional<std::uint16_t> port;
  bool opaque_path = false;
  std::string opaque;             // the path when opaque_path
  std::vector<std::string> path;  // the segments otherwise
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The Standard's serialisation (the `href` of a URL object).
  std::string href() const;
};

// Parses `input` as an absolute URL; nullopt where the Standard's parser returns failure.
std::optional<Url> parse_url(std::string_view input);

}  // namespace lumox::desktop::url
