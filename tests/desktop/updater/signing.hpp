// Fixtures for the updater's tests: shell commands, and release archives
// signed with the real minisign CLI.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/temp_home.hpp"

namespace lumox::desktop::updater::testing {

namespace fs = std::filesystem;

inline std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs a shell command line and returns its standard output; fails the test on a non-zero exit.
inline std::string sh(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "popen failed: " << command;
    return out;
  }
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = pclose(p);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  return out;
}

// Read in one piece: the release archives are tens of megabytes.
inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::string text(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

inline void write_text(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A minisign key pair made with the CLI, without a password.
struct KeyPair {
  fs::path public_file;
  fs::path secret_file;

  static KeyPair make(const fs::path& folder, const std::string& name) {
    KeyPair k{folder / (name + ".pub"), folder / (name + ".key")};
    sh("minisign -G -W -p " + quote(k.public_file.string()) + " -s " + quote(k.secret_file.string()));
    return k;
  }
  // The key as the configuration holds it: the public-key file in standard Base64.
  std::string base64() const { return sh("base64 -w0 " + quote(public_file.string())); }
  // Signs `file` (pre-hashed unless `legacy`) and returns the .minisig text.
  std::string sign(const fs::path& file, bool legacy = false) const {
    sh("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quote(secret_file.string()) + " -m " +
       quote(file.string()) + " -t " + quote("lumox release " + file.filename().string()) + " </dev/null");
    return read_text(file.string() + ".minisig");
  }
};

// A stand-in for a release build, laid out as the program is installed: executables that print
// their version and a page stream reader that names it, packed as tar.gz.
inline fs::path make_release_archive(const fs::path& folder, const std::string& version, const std::string& module_name,
                                     bool with_module = true) {
  fs::path stage = folder / ("stage-" + version);
  fs::create_directories(stage / "bin");
  std::string entries;
  for (const char* name : {"lumox-desktop", "lumoxd"}) {
    write_text(stage / "bin" / name, std::string("#!/bin/sh\necho ") + name + " " + version + "\n");
    fs::permissions(stage / "bin" / name, fs::perms(0755));
    entries += std::string(" bin/") + name;
  }
  if (with_module) {
    fs::create_directories(stage / "lib/lumox-desktop/web-extensions");
    write_text(stage / "lib/lumox-desktop/web-extensions" / module_name, "page streams " + version + "\n");
    entries += " lib/lumox-desktop/web-extensions/" + module_name;
  }
  fs::path archive = folder / ("lumox-" + version + "-linux-x86_64.tar.gz");
  sh("tar -C " + quote(stage.string()) + " -czf " + quote(archive.string()) + entries);
  return archive;
}

}  // namespace lumox::desktop::updater::testing
