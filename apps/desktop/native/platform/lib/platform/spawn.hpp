// Starting helper programs from an argument vector, never through a shell.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace lumox::desktop::platform {

struct SpawnSetup {
  // Look argv[0] up on PATH; otherwise it is taken as the program's path.
  bool search_path = true;
  // Give the child /dev/null as its standard input instead of ours.
  bool stdin_from_dev_null = false;
  // Descriptors placed in the child before the rest are closed: {ours, the child's number}.
  std::vector<std::pair<int, int>> dup2;
};

// Starts argv[0] with argv as its arguments. The child gets default signal dispositions, an empty
// signal mask and no descriptor beyond 0-2 (after `setup.dup2`). Answers 0 and sets `pid`, or the
// errno of the failed start. argv must not be empty.
int spawn_clean(const std::vector<std::string>& argv, const SpawnSetup& setup, pid_t& pid);

// Waits for the child on a detached thread so that it leaves no zombie behind.
void reap_in_background(pid_t pid);

// spawn_clean followed by reap_in_background, for programs nobody waits for.
int spawn_and_reap(const std::vector<std::string>& argv, const SpawnSetup& setup = {});

}  // namespace lumox::desktop::platform
