#include "lib/commands/request_url.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace lumox::commands {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

void append_pct(std::string& out, unsigned char b) {
  static constexpr char hex[] = "0123456789ABCDEF";
  out += '%';
  out += hex[b >> 4];
  out += hex[b & 0xF];
}

// The percent-encode sets of the URL Standard that the serialiser needs.
enum class Set { Path, Query, Fragment, Userinfo };

bool in_set(unsigned char b, Set set) {
  if (b <= 0x20 || b >= 0x7F) return true;  // C0 controls, space and everything beyond ASCII
  switch (set) {
    case Set::Fragment: return b == '"' || b == '<' || b == '>' || b == '`';
    case Set::Query: return b == '"' || b == '#' || b == '<' || b == '>' || b == '\'';
    case Set::Path: return b == '"' || b == '#' || b == '<' || b == '>' || b == '?' || b == '`' || b == '{' || b == '}';
    case Set::Userinfo:
      return b == '"' || b == '#' || b == '<' || b == '>' || b == '?' || b == '`' || b == '{' || b == '}' ||
             b == '/' || b == ':' || b == ';' || b == '=' || b == '@' || b == '[' || b == '\\' || b == ']' ||
             b == '^' || b == '|';
  }
  return false;
}

std::string encode_set(std::string_view s, Set set) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (in_set(b, set)) append_pct(out, b);
    else out += c;
  }
  return out;
}

int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

bool is_special(std::string_view scheme) { return default_port(scheme) != -1 || scheme == "file"; }

bool is_dot(std::string_view seg) { return seg == "." || to_lower(seg) == "%2e"; }
bool is_dot_dot(std::string_view seg) {
  auto l = to_lower(seg);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Parses one IPv4 part with the URL Standard's radix rules (0x… hex, 0… octal, else decimal).
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int d;
    if (is_digit(c)) d = c - '0';
    else if (radix == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) d = lower(c) - 'a' + 10;
    else return std::nullopt;
    if (d >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (value > 0xFFFFFFFFull * 256) return std::nullopt;  // far beyond any valid address
  }
  return value;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// A domain whose last label is numeric is an IPv4 address in one of its several spellings
// ("127.1", "0x7f.0.0.1"); it is written back in dotted-decimal form. An empty optional inside the
// result means "not an IPv4 address"; a failed outer result means an invalid address.
std::optional<std::optional<std::string>> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  const auto last = parts.back();
  bool numeric_last = !last.empty() && (std::all_of(last.begin(), last.end(), is_digit) ||
                                        ((last.size() >= 2 && last[0] == '0' && lower(last[1]) == 'x') &&
                                         std::all_of(last.begin() + 2, last.end(), [](char c) {
                                           return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f');
                                         })));
  if (!numeric_last) return std::optional<std::string>{};
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return std::nullopt;
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - nums.size(); ++i) limit *= 256;
  if (nums.back() >= limit) return std::nullopt;
  std::uint64_t addr = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) addr += nums[i] << (8 * (3 - i));
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((addr >> (8 * i)) & 0xFF);
    if (i) out += '.';
  }
  return std::optional<std::string>{out};
}

std::optional<std::string> parse_host(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  if (raw.front() == '[') {
    if (raw.back() != ']' || raw.size() < 3) return std::nullopt;
    for (char c : raw.substr(1, raw.size() - 2))
      if (!(is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f') || c == ':' || c == '.')) return std::nullopt;
    return to_lower(raw);
  }
  std::string host = to_lower(raw);
  for (char c : host) {
    auto b = static_cast<unsigned char>(c);
    // Forbidden domain code points; non-ASCII names would need IDNA, which nothing here calls.
    if (b <= 0x20 || b >= 0x7F || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' || c == '>' ||
        c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|')
      return std::nullopt;
  }
  auto v4 = parse_ipv4(host);
  if (!v4) return std::nullopt;
  if (*v4) return **v4;
  return host;
}

std::string normalise_path(std::string_view raw, bool special) {
  std::string path(raw);
  if (special)
    for (auto& c : path)
      if (c == '\\') c = '/';
  if (path.empty()) return special ? "/" : "";
  if (path.front() == '/') path.erase(0, 1);
  std::vector<std::string> out;
  auto segs = split(path, '/');
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const bool last = i + 1 == segs.size();
    if (is_dot_dot(segs[i])) {
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else if (is_dot(segs[i])) {
      if (last) out.emplace_back();
    } else {
      out.push_back(encode_set(segs[i], Set::Path));
    }
  }
  std::string joined;
  for (auto& s : out) joined += "/" + s;
  return joined.empty() ? "/" : joined;
}

}  // namespace

std::optional<ParsedUrl> parse_absolute_url(std::string_view input) {
  // Leading and trailing C0 controls and spaces are dropped, tabs and line breaks removed anywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text += c;

  if (text.empty() || !is_alpha(text[0])) return std::nullopt;
  std::size_t colon = 1;
  while (colon < text.size() && (is_alpha(text[colon]) || is_digit(text[colon]) || text[colon] == '+' ||
                                 text[colon] == '-' || text[colon] == '.'))
    ++colon;
  if (colon >= text.size() || text[colon] != ':') return std::nullopt;

  ParsedUrl url;
  url.scheme = to_lower(std::string_view(text).substr(0, colon));
  std::string_view rest = std::string_view(text).substr(colon + 1);

  // Fragment and query are cut off first; both keep their text, encoded by their own sets.
  std::optional<std::string> fragment, query;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = encode_set(rest.substr(hash + 1), Set::Fragment);
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = encode_set(rest.substr(q + 1), Set::Query);
    rest = rest.substr(0, q);
  }

  std::string body;
  if (!is_special(url.scheme)) {
    // Opaque or non-special URLs are kept as written; the desktop refuses them anyway and only
    // shows them in the error text.
    body = url.scheme + ":" + encode_set(rest, Set::Fragment);
    url.has_host = rest.size() > 2 && rest.substr(0, 2) == "//" && rest[2] != '/';
  } else {
    std::string_view after = rest;
    std::size_t slashes = 0;
    while (slashes < after.size() && (after[slashes] == '/' || after[slashes] == '\\')) ++slashes;
    if (url.scheme == "file" && slashes < 2) return std::nullopt;
    after.remove_prefix(slashes);
    auto end = after.find_first_of("/\\");
    std::string_view authority = after.substr(0, end);
    std::string_view path = end == std::string_view::npos ? std::string_view{} : after.substr(end);

    std::string userinfo;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      userinfo = encode_set(authority.substr(0, at), Set::Userinfo);
      // The password separator stays literal; only the characters inside the parts are encoded.
      if (auto c = authority.substr(0, at).find(':'); c != std::string_view::npos)
        userinfo = encode_set(authority.substr(0, c), Set::Userinfo) + ":" +
                   encode_set(authority.substr(c + 1, at - c - 1), Set::Userinfo);
      authority = authority.substr(at + 1);
    }
    std::string_view host_text = authority, port_text;
    bool has_port = false;
    auto close = authority.rfind(']');
    auto colon2 = authority.rfind(':');
    if (colon2 != std::string_view::npos && (close == std::string_view::npos || colon2 > close)) {
      host_text = authority.substr(0, colon2);
      port_text = authority.substr(colon2 + 1);
      has_port = true;
    }
    std::string host;
    if (host_text.empty()) {
      if (url.scheme != "file") return std::nullopt;
    } else {
      auto h = parse_host(host_text);
      if (!h) return std::nullopt;
      host = *h;
      if (url.scheme == "file" && host == "localhost") host.clear();
    }
    std::string port;
    if (has_port && !port_text.empty()) {
      if (!std::all_of(port_text.begin(), port_text.end(), is_digit)) return std::nullopt;
      unsigned long value = 0;
      for (char c : port_text) {
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) return std::nullopt;
      }
      if (static_cast<int>(value) != default_port(url.scheme)) port = std::to_string(value);
    }
    url.host = host;
    url.has_host = !host.empty();
    body = url.scheme + "://";
    if (!userinfo.empty()) body += userinfo + "@";
    body += host;
    if (!port.empty()) body += ":" + port;
    body += normalise_path(path, true);
  }
  url.request = body + (query ? "?" + *query : "");
  url.href = url.request + (fragment ? "#" + *fragment : "");
  return url;
}

bool is_http_scheme(const ParsedUrl& url) { return url.scheme == "http" || url.scheme == "https"; }

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // Everything in 127.0.0.0/8; the parser has already written IPv4 hosts in dotted-decimal form.
  return host.substr(0, 4) == "127." && std::all_of(host.begin(), host.end(), [](char c) {
           return is_digit(c) || c == '.';
         });
}

std::string percent_encode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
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
