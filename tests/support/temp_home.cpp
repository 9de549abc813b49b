/*
 * Creates a unique temporary folder, can point HOME at it, and on destruction restores the earlier
 * HOME and deletes the folder.
 */
#include "support/temp_home.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace lumox::test {

TempHome::TempHome() {
  std::string templ = (std::filesystem::temp_directory_path() / "lumox-home-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so templ then names the created folder.
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempHome::~TempHome() {
  if (applied_) {
    if (old_home_) {
      ::setenv("HOME", old_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  std::error_code ec;
  // Restoring owner permissions first lets remove_all delete entries a test made read-only; errors
  // are ignored.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(path_, ec);
}

void TempHome::apply() {
  // Only the first call saves HOME, so a second apply cannot record the temporary path as the
  // original.
  if (!applied_) {
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    applied_ = true;
  }
  ::setenv("HOME", path_.c_str(), 1);
}

}  // namespace lumox::test
