/*
 * Parses an absolute URL string into a Url record by the URL Standard's state machine, with no
 * base URL and no state override, and writes it back out with Url::href. parse_url decodes the
 * input to code points, trims it, then moves a pointer `p` through the states, gathering text in
 * `buffer` until a delimiter decides where it goes. Host text goes to parse_host, which picks one
 * of three forms: bracketed IPv6, the opaque host of a non-special scheme, or a domain run through
 * ICU's UTS #46 mapping and then read as IPv4 when its last label is numeric. The percent-encode
 * sets decide which code points are written as %XX UTF-8 bytes. Any failure gives nullopt, never a
 * partial Url.
 */
#include "lib/url/url.hpp"

#include <unicode/uchar.h>
#include <unicode/uidna.h>

#include <array>
#include <cstring>

#include "lumox/text.hpp"
#include "lumox/utf8.hpp"

namespace lumox::desktop::url {
namespace {

// A value above every code point (they end at 0x10FFFF). The index lambdas return it outside the
// input, so the states test for the end of input like any other character.
constexpr char32_t kEof = 0xFFFFFFFF;

// ---- code points and UTF-8 ----
// The standard's "UTF-8 decode without BOM" is the shared lossy decoder (lumox/utf8.hpp): one
// U+FFFD for each maximal ill-formed subpart.

std::string to_utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

bool is_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_hex(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Callers test is_hex first; any other character would fall into the last branch and give a
// meaningless digit.
int hex_value(char32_t c) {
  if (is_digit(c)) return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return static_cast<int>(c - 'A' + 10);
}
// ASCII only: 'Q' becomes 'q', and every non-ASCII code point passes through unchanged.
char32_t lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// ---- percent-encode sets ----

enum class Set { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Every control, DEL and non-ASCII code point is in every set. The printable sets then nest:
// SpecialQuery adds the apostrophe to Query, Path adds to Query, and Userinfo adds to Path.
// Fragment stands apart, so '#' is escaped in a query but not in a fragment.
bool in_set(char32_t c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case Set::C0: return false;
    case Set::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::SpecialQuery: return in_set(c, Set::Query) || c == '\'';
    case Set::Path: return in_set(c, Set::Query) || c == '?' || c == '`' || c == '{' || c == '}';
    case Set::Userinfo:
      return in_set(c, Set::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
             c == '\\' || c == ']' || c == '^' || c == '|';
  }
  return false;
}

// A code point outside the set is written as its one ASCII byte. One inside is written as each of
// its UTF-8 bytes in upper-case %XX, so U+00E9 becomes %C3%A9.
void encode(std::string& out, char32_t c, Set set) {
  if (!in_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  std::string bytes;
  append_utf8(bytes, c);
  static const char* hex = "0123456789ABCDEF";
  for (unsigned char b : bytes) {
    out.push_back('%');
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0xF]);
  }
}

// ---- schemes ----

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  // Lets the Port state drop a port that equals the scheme's default. file is special but has no
  // default port, so any port it gets is kept.
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Special schemes take backslash as a slash, need a non-empty host and have their hosts parsed as
// domains.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// ---- hosts ----

bool forbidden_host(char32_t c) {
  // Code points that fail an opaque host. '%' is allowed there and is checked only for domains.
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

// Applied to the ASCII output of IDNA, so a '%' that is still present after percent-decoding fails
// the host.
bool forbidden_domain(char32_t c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// `in` is the text between the brackets. It fills eight 16-bit pieces, and `compress` records the
// piece index where "::" stood. The result is the serialised address, brackets included.
std::optional<std::string> ipv6_parse(std::u32string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char32_t { return i < in.size() ? in[i] : kEof; };
  // A leading colon must begin "::". For "::1", p becomes 2 and compress and piece both become 1.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    // A colon at the top of the loop is the second colon of a "::" in the middle; a second "::"
    // fails. Because piece also advances here, "::" always stands for at least one zero piece.
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits are read per piece; a fifth digit is left over and fails in the last
    // branch.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p, ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> v4;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          unsigned n = static_cast<unsigned>(at(p) - '0');
          if (!v4) v4 = n;
          else if (*v4 == 0) return std::nullopt;
          else v4 = *v4 * 10 + n;
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        address[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + *v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Moves the pieces written after "::" to the end. For "1::2": address[2]=2 and piece=3 with
  // compress=2, so one swap moves the 2 into address[7], giving [1,0,0,0,0,0,0,2]. Without "::"
  // exactly eight pieces are needed.
  if (compress) {
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)], address[static_cast<std::size_t>(*compress + swaps - 1)]);
      --piece, --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  // At the run's start, "::" is written at piece 0 and ":" elsewhere (the piece before it already
  // wrote one), and the run's zeros are skipped. [1,0,0,0,0,0,0,2] becomes "1::2".
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (best == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    (void)std::snprintf(buf, sizeof buf, "%x", address[static_cast<std::size_t>(i)]);
    out += buf;
    if (i != 7) out += ":";
  }
  return out + "]";
}

// The IPv4 number parser: nullopt on failure; values past 2^40 are clamped (they fail later).
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_hex(static_cast<unsigned char>(c))) d = hex_value(static_cast<unsigned char>(c));
    else if ((radix == 10 && is_digit(static_cast<unsigned char>(c))) || (radix == 8 && c >= '0' && c <= '7'))
      d = c - '0';
    else return std::nullopt;
    v = v * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (v > (1ull << 40)) v = 1ull << 40;
  }
  return v;
}

// Empty parts are kept: "a..b." gives "a", "", "b", "".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// One trailing empty label is ignored. The result is true when the last label is all digits or any
// valid IPv4 number ("0x1f"). "a." gives false, and so does a host made of one empty label.
bool ends_in_number(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> ipv4_parse(std::string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    std::uint64_t w = 1;
    for (std::size_t k = 0; k < 3 - i; ++k) w *= 256;
    ipv4 += numbers[i] * w;
  }
  return std::to_string((ipv4 >> 24) & 0xFF) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
         std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
}

// True only when at least one label starts with "xn--" (in any case) and every such label's
// remainder has two or more characters, ends in '-' and holds only ASCII letters, digits and
// hyphens, as in "xn--zz-". Other labels are not looked at.
bool only_basic_ace_labels(std::string_view domain) {
  bool any = false;
  for (auto label : split_dots(domain)) {
    if (label.size() < 4 || (label[0] | 0x20) != 'x' || (label[1] | 0x20) != 'n' || label[2] != '-' || label[3] != '-')
      continue;
    any = true;
    auto rest = label.substr(4);
    if (rest.size() < 2 || rest.back() != '-') return false;
    for (char c : rest.substr(0, rest.size() - 1))
      if (!(is_alpha(static_cast<unsigned char>(c)) || is_digit(static_cast<unsigned char>(c)) || c == '-'))
        return false;
  }
  return any;
}

// Labels are split at the full stop and at three other dot code points. The result is true when
// the first code point of any label has ICU's R or AL bidi class.
bool has_rtl_first_label(std::string_view domain) {
  bool label_start = true;
  for (char32_t c : lumox::to_code_points_lossy(domain)) {
    if (c == '.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61) {
      label_start = true;
      continue;
    }
    if (label_start) {
      auto dir = u_charDirection(static_cast<UChar32>(c));
      if (dir == U_RIGHT_TO_LEFT || dir == U_RIGHT_TO_LEFT_ARABIC) return true;
    }
    label_start = false;
  }
  return false;
}

// An all-ASCII domain with no "xn--" label is only lower-cased, without calling ICU. Every other
// domain goes through nontransitional UTS #46 with the Bidi and ContextJ checks.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (unsigned char c : domain) ascii = ascii && c < 0x80;
  if (ascii) {
    bool punycode = false;
    for (auto label : split_dots(domain))
      if (label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' && label[2] == '-' &&
          label[3] == '-')
        punycode = true;
    if (!punycode) {
      std::string out;
      for (char c : domain) out.push_back(static_cast<char>(lower(static_cast<unsigned char>(c))));
      return out;
    }
  }
  UErrorCode status = U_ZERO_ERROR;
  // Opened once on first use and shared by every later call.
  static UIDNA* idna = uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
      &status);
  if (!idna) return std::nullopt;
  status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  // Four bytes per input byte plus a margin. On overflow ICU reports the length it needs, and the
  // call is made once more with a buffer of that size.
  std::string out(domain.size() * 4 + 64, '\0');
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(n) + 1);
    status = U_ZERO_ERROR;
    n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  // The Standard runs UTS #46 with CheckHyphens and VerifyDnsLength off.
  std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                          UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // Two places where the reference implementation (Node's URL) is more lenient than ICU, and
  // where we follow it: an A-label whose Punycode part holds basic code points only ("xn--zz-"),
  // and the Bidi rule, which it applies to labels that start right-to-left only.
  if (ascii && (info.errors & ~ignored) == UIDNA_ERROR_INVALID_ACE_LABEL && only_basic_ace_labels(domain)) {
    std::string lowered;
    for (char c : domain) lowered.push_back(static_cast<char>(lower(static_cast<unsigned char>(c))));
    return lowered;
  }
  if ((info.errors & UIDNA_ERROR_BIDI) && !has_rtl_first_label(domain)) ignored |= UIDNA_ERROR_BIDI;
  if (info.errors & ~ignored) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  // A domain that maps to nothing, such as a lone U+FEFF, fails here instead of becoming an empty
  // host.
  if (out.empty()) return std::nullopt;
  return out;
}

// `not_special` chooses the opaque host: forbidden code points fail it, and controls and non-ASCII
// are percent-encoded. Special hosts are percent-decoded, mapped by IDNA, checked for forbidden
// code points and then read as IPv4 if they end in a number.
std::optional<std::string> parse_host(std::u32string_view input, bool not_special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    // "[" alone fails the bracket check, and "[]" gives ipv6_parse empty text, which fails for
    // having fewer than eight pieces.
    return ipv6_parse(input.substr(1, input.size() - 2));
  }
  if (not_special) {
    std::string out;
    for (char32_t c : input) {
      if (forbidden_host(c)) return std::nullopt;
      encode(out, c, Set::C0);
    }
    return out;
  }
  std::string decoded = lumox::percent_decode(to_utf8(input));
  // UTF-8 decode without BOM, invalid sequences as U+FFFD. A leading U+FEFF stays: UTS #46 maps
  // it to nothing, and a host of nothing else must then fail rather than become empty.
  std::u32string cps = lumox::to_code_points_lossy(decoded);
  // The code points go back to UTF-8, so each ill-formed subpart reaches IDNA as an encoded
  // U+FFFD.
  auto ascii = domain_to_ascii(to_utf8(cps));
  if (!ascii) return std::nullopt;
  for (unsigned char c : *ascii)
    if (forbidden_domain(c)) return std::nullopt;
  // A domain whose last label is numeric must be a whole IPv4 address: "a.1" fails because "a" is
  // not a number.
  if (ends_in_number(*ascii)) return ipv4_parse(*ascii);
  return ascii;
}

// ---- paths ----

bool is_windows_drive_letter(std::u32string_view s, bool normalized) {
  // Unless `normalized` is set, '|' counts as the colon, so "C|" is a drive letter but only "C:"
  // is a normalized one.
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}
bool is_windows_drive_letter(std::string_view s, bool normalized) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

// A percent-encoded dot counts as a dot, so "%2e" is the same segment as ".".
bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Lower-cased first, so "%2E%2e" and ".%2E" also count.
bool double_dot(std::string_view s) {
  std::string l;
  for (char c : s) l.push_back(static_cast<char>(lower(static_cast<unsigned char>(c))));
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_windows_drive_letter(url.path[0], true)) return;
  if (!url.path.empty()) url.path.pop_back();
}

// One state for each Standard state that can be reached with no base URL; the relative states are
// absent.
enum class State {
  SchemeStart,
  Scheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment
};

}  // namespace

std::optional<Url> parse_url(std::string_view raw) {
  // Every code point up to 0x20, that is the C0 controls and space, counts for the trimming.
  std::u32string in = lumox::to_code_points_lossy(raw);
  // Leading and trailing C0 controls and spaces go, and so do tabs and newlines anywhere.
  std::size_t b = 0, e = in.size();
  while (b < e && in[b] <= 0x20) ++b;
  while (e > b && in[e - 1] <= 0x20) --e;
  std::u32string s;
  for (std::size_t i = b; i < e; ++i)
    if (in[i] != 0x09 && in[i] != 0x0A && in[i] != 0x0D) s.push_back(in[i]);

  Url url;
  State state = State::SchemeStart;
  std::u32string buffer;
  // at_sign records an '@' seen in the authority. inside_brackets stops an IPv6 colon from
  // starting the port. password_token stays set once a ':' has split the username from the
  // password, across every '@'.
  bool at_sign = false, inside_brackets = false, password_token = false;
  const auto size = static_cast<std::ptrdiff_t>(s.size());
  auto at = [&](std::ptrdiff_t i) -> char32_t { return i >= 0 && i < size ? s[static_cast<std::size_t>(i)] : kEof; };
  auto special = [&] { return is_special(url.scheme); };

  // `p` may step back one before the start (the Standard's "decrease pointer by 1").
  for (std::ptrdiff_t p = 0;; ++p) {
    char32_t c = at(p);
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer.push_back(lower(c));
          state = State::Scheme;
        } else {
          return std::nullopt;  // no scheme, and there is no base URL
        }
        break;
      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(lower(c));
        } else if (c == ':') {
          url.scheme = to_utf8(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            // No slash after the colon gives an opaque path, as in "mailto:x".
            url.opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          return std::nullopt;
        }
        break;
      case State::SpecialAuthoritySlashes:
        // Skips "//" if present and otherwise steps back; the next state then skips any further
        // slashes or backslashes, so "http:h" and "http:\\\\h" both reach Authority.
        state = State::SpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(p + 1) == '/') ++p;
        else --p;
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;
      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::Authority:
        if (c == '@') {
          // A later '@' turns the earlier one into data: for "a@b@h" the username becomes "a%40b",
          // since '%' is outside the Userinfo set.
          if (at_sign) buffer.insert(0, U"%40");
          at_sign = true;
          for (char32_t bc : buffer) {
            // Only the first colon of all the buffers splits username from password; later colons
            // are encoded into the password as %3A.
            if (bc == ':' && !password_token) {
              password_token = true;
              continue;
            }
            encode(password_token ? url.password : url.username, bc, Set::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (at_sign && buffer.empty()) return std::nullopt;
          // Steps back to one before the host text, so that the loop's ++p lets the Host state
          // read it again from its start.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer.push_back(c);
        }
        break;
      case State::Host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special());
          if (!host) return std::nullopt;
          url.host = std::move(host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          --p;
          if (special() && buffer.empty()) return std::nullopt;
          if (buffer.empty()) {
            url.host = "";
          } else {
            auto host = parse_host(buffer, !special());
            if (!host) return std::nullopt;
            url.host = std::move(host);
          }
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;
      case State::Port:
        if (is_digit(c)) {
          buffer.push_back(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char32_t d : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return std::nullopt;
            }
            if (default_port(url.scheme) == port) url.port.reset();
            else url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return std::nullopt;
        }
        break;
      case State::File:
        // A file URL always has a host, even if it is empty.
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer, false)) {
            // The drive-letter quirk: the buffer becomes the first path segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::nullopt;
            url.host = *host == "localhost" ? "" : *host;
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(c);
        }
        break;
      // A special scheme consumes one leading slash or backslash. A non-special one may go
      // straight to query or fragment, and at the end of input its path stays empty.
      case State::PathStart:
        if (special()) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;
      case State::Path:
        if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          std::string segment;
          for (char32_t bc : buffer) {
            if (bc == '%' || !in_set(bc, Set::Path)) segment.push_back(static_cast<char>(bc));
            else encode(segment, bc, Set::Path);
          }
          bool slash = c == '/' || (special() && c == '\\');
          // ".." drops the last segment; at the end of the path it also adds an empty one, so
          // "/a/b/.." becomes "/a/". A "." followed by a slash adds nothing, and at the end it
          // adds an empty segment.
          if (double_dot(segment)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (single_dot(segment) && !slash) {
            url.path.emplace_back();
          } else if (!single_dot(segment)) {
            // A drive letter as the first segment of a file URL gets ':' for '|' and drops any
            // non-empty host.
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(segment, false)) {
              if (url.host && !url.host->empty()) url.host = "";
              segment[1] = ':';
            }
            url.path.push_back(std::move(segment));
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          }
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer.push_back(c);
        }
        break;
      case State::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          // The opaque path escapes only controls and non-ASCII and stays one string.
          encode(url.opaque, c, Set::C0);
        }
        break;
      case State::Query:
        if (c == '#' || c == kEof) {
          // The query is kept in the buffer until '#' or the end of input; only special schemes
          // escape the apostrophe (%27).
          Set set = special() ? Set::SpecialQuery : Set::Query;
          for (char32_t bc : buffer) encode(*url.query, bc, set);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer.push_back(c);
        }
        break;
      case State::Fragment:
        if (c != kEof) encode(*url.fragment, c, Set::Fragment);
        break;
    }
    // The loop ends only once a state has handled kEof at the end of the input. A state that steps
    // back at kEof hands the end to the next state, which sees kEof again.
    if (p >= size) break;
  }
  return url;
}

// Userinfo is written only when a username or password is present, and a port only when one was
// kept, since default ports are dropped while parsing.
std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) {
      // Two appends: g++ 12 warns falsely (-Wrestrict) on a literal added to a temporary string.
      out += ':';
      out += std::to_string(*port);
    }
  }
  if (opaque_path) {
    out += opaque;
  } else {
    // A path with no host whose first segment is empty would start with "//" and read back as an
    // authority. The "/." keeps it a path: path ["", "x"] of scheme foo is written as "foo:/.//x".
    if (!host && path.size() > 1 && path[0].empty()) out += "/.";
    for (const auto& seg : path) out += "/" + seg;
  }
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

}  // namespace lumox::desktop::url
