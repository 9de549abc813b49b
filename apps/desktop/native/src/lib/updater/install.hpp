// Installs a verified update archive: a tar archive (gzip-compressed or not) holding the new
// executables, which replace the installed ones in their folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "lumox/result.hpp"

namespace lumox::desktop::updater {

// Unpacks `archive` and puts each entry named in `executables` in place of the file of that name
// in `folder`. Each new file is written beside its target under a temporary name, synced and then
// renamed over it, so a reader never sees a half-written program. The archive must hold the
// first of `executables`; any entry that is not one of them (other names, folders other than
// ".", links, devices) fails the whole install before anything is written.
lumox::Result<void> install_archive(std::span<const std::uint8_t> archive, const std::filesystem::path& folder,
                                    const std::vector<std::string>& executables);

}  // namespace lumox::desktop::updater
