// Installs a verified update archive: a tar archive (gzip-compressed or not) laid out as the
// program is installed (bin/lumox-desktop, bin/lumoxd, lib/lumox-desktop/web-extensions/…), whose
// files replace the installed ones all together or not at all.
//
// How a replacement stays whole: every new file is first written beside its target under a fixed
// temporary name and synced. A journal naming the files is then written into the program's folder,
// and only then is each old file kept aside (a second name for it) and the new one renamed over it.
// Removing the journal is the moment the update counts as installed. Any failure before that puts
// every old file back; a program that ended before that (a crash, a kill, a power cut) finds the
// journal at its next start and puts the old files back there.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lumox/result.hpp"

namespace lumox::desktop::updater {

// One file an update replaces: its name in the archive and where it is installed.
struct InstalledFile {
  std::string entry;
  std::filesystem::path target;
  // An archive without it is refused. Optional files are installed only where their folder exists:
  // a program copied somewhere without the page's stream reader stays without one.
  bool required = false;
};

// The file name of the page's stream reader module, as the build names it.
std::string page_streams_file_name();

// The files an update replaces for a program whose executable lives in `program_folder`: the two
// programs side by side, and the page's stream reader in ../lib/lumox-desktop/web-extensions,
// where the window loads it from.
std::vector<InstalledFile> installed_files(const std::filesystem::path& program_folder);

// Called after each new file was put in place (tests use it to stop the program there).
using AfterPlaced = std::function<void(const std::filesystem::path& target)>;

// Unpacks the archive read from `archive_fd` (from its start) and installs its files as described
// above. Any entry that is not one of `files` (other names, links, devices) fails the whole install
// before anything is replaced, and so does a required file the archive lacks.
lumox::Result<void> install_archive(int archive_fd, const std::filesystem::path& program_folder,
                                    const std::vector<InstalledFile>& files, const AfterPlaced& after_placed = {});

struct Recovery {
  bool restored = false;              // an unfinished install was undone
  std::vector<std::string> problems;  // what could not be undone or removed (kept for the next start)
};

// Run at start: undoes an install that did not finish and removes what an earlier one left
// behind. Does nothing while another process of the program is installing.
Recovery recover_interrupted_install(const std::filesystem::path& program_folder,
                                     const std::vector<InstalledFile>& files);

}  // namespace lumox::desktop::updater
