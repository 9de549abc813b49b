// Black-box helpers: the real lumoxd started on a free loopback port with a chosen environment,
// and other programs (curl) run with an argv array and their output captured.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "support/ports.hpp"

namespace lumox::test {

struct ProgramResult {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
};

// Runs a program found along PATH with the given arguments and waits for it; standard input is
// /dev/null, standard error is passed through.
ProgramResult run_program(const std::vector<std::string>& argv);

class DaemonProcess {
 public:
  // Starts lumoxd with the current environment plus `env` (an empty value unsets the variable)
  // and LUMOXD_PORT set to a free port, then waits until /health answers.
  explicit DaemonProcess(const std::map<std::string, std::string>& env);
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// Connects to 127.0.0.1:port, sends the bytes and gives the socket (or -1).
int send_raw(int port, const std::string& bytes);
// Reads from the socket until `needle` appears in what was read (or the peer closes); gives all read.
std::string read_until(int fd, const std::string& needle, std::string sofar = {});

}  // namespace lumox::test
