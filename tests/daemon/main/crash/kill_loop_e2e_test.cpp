// A handful of kills of the real daemon while it writes and streams; see kill_loop.hpp.
#include "kill_loop.hpp"

namespace lumox::crash_test {
namespace {

TEST_F(KillLoop, AKilledDaemonLosesNothingAcknowledgedAndLeavesNothingBehind) { run_rounds(4); }

}  // namespace
}  // namespace lumox::crash_test
