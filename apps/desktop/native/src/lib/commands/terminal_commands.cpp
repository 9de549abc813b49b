#include "lib/commands/terminal_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>

#include <nlohmann/json.hpp>

#include "lib/platform/graphics.hpp"
#include "lib/platform/worker_pool.hpp"
#include "lumox/utf8.hpp"

extern char** environ;

namespace lumox::commands {

namespace {

// Whether the environment entry `e` ("NAME=value") sets `name`.
bool sets(const std::string& e, std::string_view name) {
  return e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=';
}

void set_var(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  std::string entry = std::string(name) + "=" + std::string(value);
  for (auto& e : env) {
    if (sets(e, name)) {
      e = std::move(entry);
      return;
    }
  }
  env.push_back(std::move(entry));
}

const std::string* find_var(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env)
    if (sets(e, name)) return &e;
  return nullptr;
}

}  // namespace

std::vector<std::string> own_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::string home_text() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !lumox::is_valid_utf8(home)) return {};
  return home;
}

std::vector<std::string> child_environment(std::vector<std::string> own, const std::string& home) {
  // The window's word to its web processes is not the user's environment.
  if (desktop::platform::painting_variable_is_ours()) {
    std::erase_if(own, [](const std::string& e) { return sets(e, desktop::platform::kProcessorPaintingVariable); });
  }
  if (!home.empty()) set_var(own, "HOME", home);
  set_var(own, "TERM", kTerminalType);
  if (const std::string* path = find_var(own, "PATH")) {
    const std::string value = path->substr(5);
    if (lumox::is_valid_utf8(value)) set_var(own, "PATH", value + std::string(kExtraPath));
  }
  return own;
}

Result<nlohmann::ordered_json> shell_spawn(terminal::ShellRegistry& registry, terminal::Pty& pty,
                                           const terminal::OutputOpener& open, const SpawnRequest& request) {
  terminal::PtyCommand command;
  command.program = request.cmd;
  command.args = request.args;

  const std::string home = home_text();
  std::string folder = home;
  struct stat st {};
  if (request.cwd && ::stat(request.cwd->c_str(), &st) == 0) folder = *request.cwd;
  // Only the home folder can be missing here; when it cannot be made the child starts elsewhere.
  std::error_code ec;
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  command.cwd = folder;
  command.env = child_environment(own_environment(), home);

  auto started = pty.spawn(terminal::TermSize{request.rows, request.cols}, command);
  if (!started) return std::move(started).error();
  auto reader = started->master->clone_reader();
  if (!reader) return std::move(reader).error();
  auto writer = started->master->take_writer();
  if (!writer) return std::move(writer).error();

  auto backlog = std::make_shared<terminal::Backlog>();
  auto output = open(request.id, backlog);
  auto sessions = registry.sessions;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(sessions->mutex);
    generation = sessions->next_generation++;
    // A session already registered under this id is released here, under the lock; its reader goes
    // on until its own output ends.
    sessions->by_id[request.id] = terminal::ShellSession(
        std::move(started->master), std::make_shared<terminal::SessionInput>(std::move(*writer)), generation, backlog);
  }

  terminal::ReaderState state{std::move(output),         request.id, generation,        std::move(*reader),
                              std::move(started->child), sessions,   std::move(backlog)};
  // The reader lives as long as the session's output does, so it gets a thread of its own rather
  // than one of the pool's workers.
  auto started_reader =
      desktop::platform::run_on_own_thread([state = std::make_shared<terminal::ReaderState>(std::move(state))] {
        terminal::shell_reader(std::move(*state));
      });
  if (!started_reader) {
    // Without a reader nobody would ever see the session's output: it is taken back (releasing its
    // terminal hangs its program up) and the page is told why.
    std::lock_guard lock(sessions->mutex);
    auto it = sessions->by_id.find(request.id);
    if (it != sessions->by_id.end() && it->second.generation == generation) sessions->by_id.erase(it);
    return std::move(started_reader).error();
  }
  return nlohmann::ordered_json(nullptr);
}

Result<nlohmann::ordered_json> shell_spawn(terminal::ShellRegistry& registry, terminal::Pty& pty,
                                           const terminal::EventEmitter& emit, const SpawnRequest& request) {
  return shell_spawn(registry, pty, terminal::event_output(emit), request);
}

void shell_write(terminal::ShellRegistry& registry, const std::string& id, std::string data,
                 std::function<void(Result<nlohmann::ordered_json>)> done) {
  std::shared_ptr<terminal::SessionInput> input;
  {
    std::lock_guard lock(registry.sessions->mutex);
    auto it = registry.sessions->by_id.find(id);
    if (it != registry.sessions->by_id.end()) {
      input = it->second.writer;
      // The echo of what is typed now comes after what the program already wrote.
      if (it->second.backlog) it->second.backlog->typed(data);
    }
  }
  if (!input) return done(Error(std::string(terminal::kShellNotFound)));
  input->write(std::move(data), [done = std::move(done)](Result<void> wrote) {
    if (!wrote) return done(std::move(wrote).error());
    done(nlohmann::ordered_json(nullptr));
  });
}

Result<nlohmann::ordered_json> shell_write(terminal::ShellRegistry& registry, const std::string& id,
                                           const std::string& data) {
  std::promise<Result<nlohmann::ordered_json>> outcome;
  auto future = outcome.get_future();
  shell_write(registry, id, data, [&outcome](Result<nlohmann::ordered_json> r) { outcome.set_value(std::move(r)); });
  return future.get();
}

Result<nlohmann::ordered_json> shell_resize(terminal::ShellRegistry& registry, const std::string& id,
                                            std::uint16_t cols, std::uint16_t rows) {
  std::lock_guard lock(registry.sessions->mutex);
  auto it = registry.sessions->by_id.find(id);
  if (it == registry.sessions->by_id.end()) return Error(std::string(terminal::kShellNotFound));
  if (auto resized = it->second.master->resize(terminal::TermSize{rows, cols}); !resized)
    return std::move(resized).error();
  return nlohmann::ordered_json(nullptr);
}

Result<nlohmann::ordered_json> shell_close(terminal::ShellRegistry& registry, const std::string& id) {
  std::lock_guard lock(registry.sessions->mutex);
  registry.sessions->by_id.erase(id);
  return nlohmann::ordered_json(nullptr);
}

}  // namespace lumox::commands
