// Small text jobs of URLs and hosts that both programs do the same way.
#pragma once

#include <string>
#include <string_view>

namespace lumox {

// The value of one hexadecimal digit, or -1 for any other character.
int hex_digit_value(char c);

// Decodes "%XX" escapes into their bytes; a "%" not followed by two hexadecimal digits stays as
// it is. The result may be any bytes, not necessarily UTF-8.
std::string percent_decode(std::string_view text);

// True for a URL host that names this machine: "localhost", the IPv6 loopback (with or without
// brackets) and every dotted-decimal address in 127.0.0.0/8.
bool is_loopback_host(std::string_view host);

}  // namespace lumox
