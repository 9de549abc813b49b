/*
 * Turns text into a ParsedUrl through the URL library's parser, keeping the whole normal form for
 * the texts that name the URL and a copy without the fragment for the wire. It also
 * percent-encodes values so that a route segment or query value carries them literally.
 */
#include "lib/commands/request_url.hpp"

#include <algorithm>

#include "lib/url/url.hpp"

namespace lumox::commands {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

void append_pct(std::string& out, unsigned char b) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += '%';
  out += hex[b >> 4];
  out += hex[b & 0xF];
}

}  // namespace

std::optional<ParsedUrl> parse_absolute_url(std::string_view input) {
  auto parsed = desktop::url::parse_url(input);
  if (!parsed) return std::nullopt;
  ParsedUrl url;
  url.scheme = parsed->scheme;
  url.host = parsed->host.value_or("");
  // A host that the parser gives as present but empty also counts as no host here.
  url.has_host = !url.host.empty();
  url.href = parsed->href();
  // The fragment never goes on the wire; it only shows in texts that name the URL.
  parsed->fragment.reset();
  url.request = parsed->href();
  return url;
}

bool is_http_scheme(const ParsedUrl& url) { return url.scheme == "http" || url.scheme == "https"; }

std::string percent_encode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // For example "a b/c" becomes "a%20b%2Fc": the space 0x20 splits into the nibbles 2 and 0, the
    // slash 0x2F into 2 and F.
    if (is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~') out += c;
    else append_pct(out, static_cast<unsigned char>(c));
  }
  return out;
}

Result<std::string> route_segment(std::string_view argument, std::string_view value) {
  if (value.empty() || value == "." || value == "..")
    return fail("invalid " + std::string(argument) + " \"" + std::string(value) +
                "\": it cannot stand as a path segment");
  return percent_encode(value);
}

}  // namespace lumox::commands
