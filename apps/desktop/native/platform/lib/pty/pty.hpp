// The pseudo-terminal facility behind terminal sessions: open a terminal of a given size, start a
// program on it as a session leader, read its output, write its input, resize it and wait for the
// program's end. `Pty` is the seam; `system_pty()` is the glibc implementation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lumox/result.hpp"

namespace lumox::terminal {

struct TermSize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
};

// A program to start: the program name (a bare name is looked up along the environment's PATH
// only), its arguments without argv[0], the child's whole environment as NAME=value entries and its
// working folder. A working folder that is not an existing folder is replaced by the home folder.
struct PtyCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string cwd;
};

// Reads the terminal's output. Each reader is its own handle on the master side, so a reader thread
// needs no lock.
class PtyReader {
 public:
  virtual ~PtyReader() = default;
  // Blocks until output arrives; gives the number of bytes read, 0 once the output has ended (the
  // program side closed, or the terminal was closed and its program hung up).
  virtual Result<std::size_t> read(char* buffer, std::size_t capacity) = 0;
};

// Writes the terminal's input. Releasing the writer sends a line feed and the terminal's
// end-of-file character, so that a program reading lines sees the end of its input.
class PtyWriter {
 public:
  virtual ~PtyWriter() = default;
  // Writes every byte, or fails when the terminal has accepted nothing for a bounded time (a program
  // that does not read its input must not hold the caller for ever) or has been closed meanwhile.
  virtual Result<void> write_all(std::string_view bytes) = 0;
  // Writes as much of `bytes` as the terminal takes now, without waiting; gives how much that was.
  virtual Result<std::size_t> write_some(std::string_view bytes) = 0;
  virtual Result<void> flush() = 0;
};

class PtyChild {
 public:
  virtual ~PtyChild() = default;
  // Blocks until the program ends; its exit status, or 1 when a signal ended it.
  virtual Result<std::uint32_t> wait() = 0;
};

// The master side of one terminal. Releasing it closes the terminal: once its readers have seen the
// end of the output, or a short grace time later, the program side gets the hang-up.
class PtyMaster {
 public:
  virtual ~PtyMaster() = default;
  virtual Result<void> resize(TermSize size) = 0;
  virtual Result<std::unique_ptr<PtyReader>> clone_reader() = 0;
  // The input writer exists once; a second call fails.
  virtual Result<std::unique_ptr<PtyWriter>> take_writer() = 0;
};

struct PtyProcess {
  std::unique_ptr<PtyMaster> master;
  std::unique_ptr<PtyChild> child;
};

class Pty {
 public:
  virtual ~Pty() = default;
  // Opens a terminal of `size` and starts `command` on it, the program being the leader of a new
  // session with that terminal as its controlling terminal. Only the child keeps the terminal's
  // program side open afterwards.
  virtual Result<PtyProcess> spawn(TermSize size, const PtyCommand& command) = 0;
};

// The pseudo-terminals of this machine (posix_openpt, fork and execve).
Pty& system_pty();

// Finds a bare program name along `path` (a colon-separated list; empty entries are skipped, so the
// working folder is never searched), giving the first executable regular file. Names holding a
// slash are not looked up; they are given back as they are.
Result<std::string> find_program(std::string_view program, std::string_view path);

}  // namespace lumox::terminal
