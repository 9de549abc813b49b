/*
 * Picks the media type under which a front-end file is served. content_type first honours a ".svg"
 * name, then asks sniff, then looks up the extension, and otherwise answers text/html. sniff walks
 * the fixed-offset signature table in order, then the two RIFF forms, then sniff_markup, which
 * skips a byte-order mark and white space before looking for HTML openers or an XML declaration.
 * The first match anywhere in that sequence wins, so table order matters when two signatures share
 * a prefix.
 */
#include "lib/assets/content_type.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace lumox::desktop::assets {
namespace {

// The size check comes first so std::equal never reads past the span; with `at`, a signature may
// sit after a prefix, e.g. "ftyp" at 4 needs at least 8 bytes.
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view sig, std::size_t at = 0) {
  if (bytes.size() < at + sig.size()) return false;
  return std::equal(sig.begin(), sig.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

struct Signature {
  std::size_t offset;
  std::string_view magic;
  std::string_view type;
};

using namespace std::string_view_literals;

// Fixed-position binary signatures. Embedded NULs need the sv literals.
constexpr std::array kSignatures{
    Signature{0, "\x89PNG\r\n\x1a\n"sv, "image/png"sv},
    Signature{0, "\xff\xd8\xff"sv, "image/jpeg"sv},
    Signature{0, "GIF87a"sv, "image/gif"sv},
    Signature{0, "GIF89a"sv, "image/gif"sv},
    Signature{0, "BM"sv, "image/bmp"sv},
    Signature{0, "\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"sv},
    Signature{0, "wOFF"sv, "font/woff"sv},
    Signature{0, "wOF2"sv, "font/woff2"sv},
    Signature{0, "\x00\x01\x00\x00\x00"sv, "font/ttf"sv},
    Signature{0, "OTTO"sv, "font/otf"sv},
    Signature{0, "%PDF-"sv, "application/pdf"sv},
    Signature{0, "PK\x03\x04"sv, "application/zip"sv},
    Signature{0, "\x1f\x8b"sv, "application/gzip"sv},
    Signature{0, "7z\xbc\xaf\x27\x1c"sv, "application/x-7z-compressed"sv},
    Signature{0, "ID3"sv, "audio/mpeg"sv},
    Signature{0, "OggS"sv, "audio/ogg"sv},
    Signature{0, "fLaC"sv, "audio/x-flac"sv},
    Signature{0, "\x1a\x45\xdf\xa3"sv, "video/webm"sv},
    Signature{4, "ftyp"sv, "video/mp4"sv},
    Signature{0, "\0asm"sv, "application/wasm"sv},
};

// Markup that opens an HTML document, matched case-insensitively after leading white space and
// followed by a space or ">", as browsers sniff it.
constexpr std::array kHtmlOpeners{
    "<!doctype html"sv, "<html"sv, "<head"sv,  "<script"sv, "<iframe"sv, "<h1"sv,   "<div"sv, "<font"sv,
    "<table"sv,         "<a"sv,    "<style"sv, "<title"sv,  "<b"sv,      "<body"sv, "<br"sv,  "<p"sv,
    "<!--"sv,
};

// Needs at least one byte after the opener, hence <= rather than <. Input bytes are lowercased
// against the all-lowercase openers, so "<HTML>" matches "<html" and its ">" ends it. The
// following byte must be a space, ">", tab, LF or CR, so "<abbr" does not match "<a" and "<br" is
// not taken for "<b".
bool opens_with_markup(std::span<const std::uint8_t> bytes, std::string_view opener) {
  if (bytes.size() <= opener.size()) return false;
  for (std::size_t i = 0; i < opener.size(); ++i) {
    if (std::tolower(bytes[i]) != static_cast<unsigned char>(opener[i])) return false;
  }
  std::uint8_t next = bytes[opener.size()];
  return next == ' ' || next == '>' || next == '\t' || next == '\n' || next == '\r';
}

// A UTF-8 byte-order mark is dropped once, then any run of space, tab, LF, CR and FF is skipped.
// "\xEF\xBB\xBF  <!DOCTYPE html>" gives text/html. The XML check is case-sensitive and needs no
// byte after it.
std::optional<std::string_view> sniff_markup(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, "\xef\xbb\xbf")) bytes = bytes.subspan(3);
  std::size_t i = 0;
  while (i < bytes.size() &&
         (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\r' || bytes[i] == '\f'))
    ++i;
  bytes = bytes.subspan(i);
  for (auto opener : kHtmlOpeners) {
    if (opens_with_markup(bytes, opener)) return "text/html";
  }
  if (starts_with(bytes, "<?xml")) return "text/xml";
  return std::nullopt;
}

}  // namespace

// Each table entry is tried in order and the first match returns. RIFF is handled apart because it
// needs two checks, "RIFF" at 0 and the form name at 8; any other RIFF form falls through to the
// markup check.
std::optional<std::string_view> sniff(std::span<const std::uint8_t> bytes) {
  for (const auto& s : kSignatures) {
    if (starts_with(bytes, s.magic, s.offset)) return s.type;
  }
  if (starts_with(bytes, "RIFF") && starts_with(bytes, "WEBP", 8)) return "image/webp";
  if (starts_with(bytes, "RIFF") && starts_with(bytes, "WAVE", 8)) return "audio/x-wav";
  return sniff_markup(bytes);
}

std::string_view content_type(std::string_view path, std::span<const std::uint8_t> bytes) {
  // Decided by name before sniffing, because SVG text opens with "<?xml", which would sniff as
  // text/xml, or with "<svg", which no opener matches.
  if (path.ends_with(".svg")) return "image/svg+xml";
  if (auto sniffed = sniff(bytes); sniffed && *sniffed != "text/plain") return *sniffed;

  // The extension is the text after the last dot anywhere in the path, so "v1.2/app" gives
  // "2/app". With no dot the whole path is compared. Comparison is case-sensitive: "style.CSS" is
  // not found.
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kByExtension{{
      {"css", "text/css"},
      {"less", "text/css"},
      {"sass", "text/css"},
      {"styl", "text/css"},
      {"csv", "text/csv"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"json", "application/json"},
      {"jsonld", "application/ld+json"},
      {"mp4", "video/mp4"},
      {"rtf", "application/rtf"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
      {"bin", "application/octet-stream"},
  }};
  for (const auto& [e, type] : kByExtension) {
    if (e == ext) return type;
  }
  // Any extension missing from the table, such as "gz" from "a.tar.gz", ends here.
  return "text/html";
}

}  // namespace lumox::desktop::assets
