// shell_spawn's failure paths with a terminal facility that fails on cue: whatever fails, the call
// answers the facility's text and nothing is registered or emitted.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/commands/terminal_commands.hpp"

namespace {

using namespace lumox::terminal;

// Which of the three scripted steps fails; each case sets exactly one. ScriptedPty keeps a copy,
// and so does every ScriptedMaster it makes, so a case's choice holds for its whole spawn.
struct Script {
  bool fail_spawn = false;
  bool fail_reader = false;
  bool fail_writer = false;
};

class IdleReader final : public PtyReader {
 public:
  // Answers every read with zero bytes and never touches the buffer.
  lumox::Result<std::size_t> read(char*, std::size_t) override { return std::size_t{0}; }
};
class NullWriter final : public PtyWriter {
 public:
  // Accepts every write in full and keeps nothing.
  lumox::Result<void> write_all(std::string_view) override { return {}; }
  lumox::Result<std::size_t> write_some(std::string_view bytes) override { return bytes.size(); }
  lumox::Result<void> flush() override { return {}; }
};
class DoneChild final : public PtyChild {
 public:
  // Reports exit code 0 as soon as it is asked.
  lumox::Result<std::uint32_t> wait() override { return std::uint32_t{0}; }
};
class ScriptedMaster final : public PtyMaster {
 public:
  explicit ScriptedMaster(const Script& s) : s_(s) {}
  lumox::Result<void> resize(TermSize) override { return {}; }
  lumox::Result<std::unique_ptr<PtyReader>> clone_reader() override {
    // With fail_reader set, this error's text is what shell_spawn is expected to answer in the
    // "reader" case.
    if (s_.fail_reader) return lumox::Error("cannot clone reader");
    return std::unique_ptr<PtyReader>(std::make_unique<IdleReader>());
  }
  lumox::Result<std::unique_ptr<PtyWriter>> take_writer() override {
    if (s_.fail_writer) return lumox::Error("cannot take writer more than once");
    return std::unique_ptr<PtyWriter>(std::make_unique<NullWriter>());
  }

 private:
  Script s_;
};
class ScriptedPty final : public Pty {
 public:
  explicit ScriptedPty(Script s) : s_(s) {}
  // The command is recorded before the failure check, so a test can inspect it even when the spawn
  // fails.
  lumox::Result<PtyProcess> spawn(TermSize, const PtyCommand& command) override {
    last = command;
    if (s_.fail_spawn) return lumox::Error("unable to spawn nope: not found in PATH");
    return PtyProcess{std::make_unique<ScriptedMaster>(s_), std::make_unique<DoneChild>()};
  }
  PtyCommand last;

 private:
  Script s_;
};

TEST(ShellSpawnFailures, AnswerTheFacilitysTextAndRegisterNothing) {
  struct Case {
    const char* name;
    Script script;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"spawn", {true, false, false}, "unable to spawn nope: not found in PATH"},
      {"reader", {false, true, false}, "cannot clone reader"},
      {"writer", {false, false, true}, "cannot take writer more than once"},
  };
  for (const auto& c : cases) {
    // A fresh registry and facility per case, so no session or recorded command carries over into
    // the next case.
    ShellRegistry registry;
    ScriptedPty pty(c.script);
    int events = 0;
    auto r = lumox::commands::shell_spawn(
        registry, pty, [&](const std::string&, const nlohmann::json&) { ++events; },
        lumox::commands::SpawnRequest{"s", "nope", {"a"}, std::nullopt, 80, 24});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message, c.want) << c.name;
    // Nothing may be registered under "s" or any other id after a failed spawn.
    EXPECT_TRUE(registry.sessions->by_id.empty()) << c.name;
    EXPECT_EQ(events, 0) << c.name;
  }
}

TEST(ShellSpawnFailures, DescribesTheCommandWithoutAShell) {
  ShellRegistry registry;
  ScriptedPty pty({true, false, false});
  (void)lumox::commands::shell_spawn(registry, pty, EventEmitter{},
                                     lumox::commands::SpawnRequest{"s", "claude --flag", {"a b", ""}, "/nope", 1, 2});
  // The program text keeps its space, and the arguments keep their space and their empty string,
  // exactly as given, because nothing splits or quotes them.
  EXPECT_EQ(pty.last.program, "claude --flag");
  EXPECT_EQ(pty.last.args, (std::vector<std::string>{"a b", ""}));
}

}  // namespace
