// Opening URLs with the user's default application (xdg-open). Folders are opened by the
// application's folder opener (commands/folder_commands.hpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lumox/result.hpp"

namespace lumox::desktop::shell {

// True for the schemes the desktop hands to other programs: http, https, mailto and tel.
bool openable_url(std::string_view url);

// Starts `xdg-open url` without waiting, when openable_url(url); otherwise fails with
// "Not allowed to open url <url>". A start failure answers the system's error text.
lumox::Result<void> open_url(std::string_view url);

}  // namespace lumox::desktop::shell
