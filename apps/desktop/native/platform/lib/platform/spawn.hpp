// Starting programs from an argument vector, never through a shell: the one way the desktop
// starts a process (helpers such as xdg-open, the companion daemon, the programs of terminals).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lumox/result.hpp"

namespace lumox::desktop::platform {

struct SpawnSetup {
  // Look the program up on PATH; otherwise it is taken as the program's path.
  bool search_path = true;
  // The program to start; empty: argv[0].
  std::string program;
  // Give the child /dev/null as its standard input instead of ours.
  bool stdin_from_dev_null = false;
  // Descriptors placed in the child before the rest are closed: {ours, the child's number}.
  std::vector<std::pair<int, int>> dup2;
  // The child's whole environment as NAME=value entries; none: ours.
  std::optional<std::vector<std::string>> env;
  // The folder the child starts in; empty: ours.
  std::string cwd;
  // A terminal (its path, such as /dev/pts/3) that becomes the controlling terminal of a new
  // session the child leads, and its standard input, output and error; empty: none.
  std::string controlling_terminal;
  // A signal the child gets when the thread that started it ends (the desktop killed included), so
  // that it never outlives the desktop; 0: none. Start such a child only from a thread that lives as
  // long as the program. Not together with a controlling terminal.
  int parent_death_signal = 0;
};

// Starts argv[0] with argv as its arguments. The child gets default signal dispositions, an empty
// signal mask and no descriptor beyond 0-2 (after `setup.dup2`). Answers 0 and sets `pid`, or the
// errno of the failed start. argv must not be empty.
int spawn_clean(const std::vector<std::string>& argv, const SpawnSetup& setup, pid_t& pid);

// Waits for the child on a thread of its own so that it leaves no zombie behind.
void reap_in_background(pid_t pid);

// spawn_clean followed by reap_in_background, for programs nobody waits for.
int spawn_and_reap(const std::vector<std::string>& argv, const SpawnSetup& setup = {});

// spawn_and_reap for a program found on PATH, with /dev/null as its standard input. Fails with the
// system's error text when it cannot be started, and for an empty vector or a NUL byte in it.
lumox::Result<void> spawn_detached(const std::vector<std::string>& argv);

}  // namespace lumox::desktop::platform
