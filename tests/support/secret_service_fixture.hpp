// A private D-Bus session bus for one test process, optionally with a real gnome-keyring on it,
// unlocked with a test password. The bus has no activatable services, so a test without the
// keyring sees "no Secret Service" at once instead of a keyring that waits for a prompter.
// While the fixture lives, the process environment points at the private bus and a temporary
// HOME and XDG folders.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumox::test {

struct ProcessOutput {
  int exit_code = -1;  // -1 when the process did not exit normally
  std::string out;
};

// Runs a program (looked up on PATH) with the given standard input, capturing standard output.
ProcessOutput run_program_with_input(const std::vector<std::string>& argv, const std::string& input = "");

class PrivateSecretService {
 public:
  enum class Keyring { Running, Absent };
  explicit PrivateSecretService(Keyring keyring);
  ~PrivateSecretService();
  PrivateSecretService(const PrivateSecretService&) = delete;
  PrivateSecretService& operator=(const PrivateSecretService&) = delete;

  const std::string& bus_address() const { return address_; }
  const std::filesystem::path& home() const { return root_; }

 private:
  std::filesystem::path root_;
  std::string address_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace lumox::test
