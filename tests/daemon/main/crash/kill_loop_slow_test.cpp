// The kill loop of kill_loop.hpp at length: many more kills, landing in more of the daemon's steps.
#include "kill_loop.hpp"

namespace lumox::crash_test {
namespace {

TEST_F(KillLoop, ThirtyKillsLoseNothingAcknowledgedAndLeaveNothingBehind) { run_rounds(30); }

}  // namespace
}  // namespace lumox::crash_test
