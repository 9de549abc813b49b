#include "lib/run.hpp"

#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "lib/commands/dispatcher_bridge.hpp"
#include "lib/daemon/supervisor.hpp"
#include "lib/log/log.hpp"
#include "lib/plugins/plugins.hpp"
#include "lib/shell/app.hpp"
#include "lib/terminal/shell_registry.hpp"
#include "lib/updater/install.hpp"
#include "lumox/os_error.hpp"

namespace lumox::desktop {
namespace startup {

void fatal(const std::string& message) {
  log::flush();
  (void)std::fflush(stdout);
  (void)std::fprintf(stderr, "%s\n", message.c_str());
  (void)std::fflush(stderr);
  std::_Exit(101);
}

namespace {

struct ContextJob {
  std::function<context::ApplicationContext()> build;
  std::optional<context::ApplicationContext> result;
};

void* context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result = job->build();
  } catch (const std::exception& e) {
    (void)std::fprintf(stderr, "the generated application context failed during its creation: %s\n", e.what());
    (void)std::fflush(stderr);
    _exit(101);
  } catch (...) {
    (void)std::fprintf(stderr, "the generated application context failed during its creation\n");
    (void)std::fflush(stderr);
    _exit(101);
  }
  return nullptr;
}

}  // namespace

context::ApplicationContext build_context_on_thread(std::function<context::ApplicationContext()> build) {
  ContextJob job{std::move(build), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack: " + lumox::os_error_text(rc));
  pthread_setname_np(thread, "lumox-context");
  pthread_join(thread, nullptr);
  if (!job.result) fatal("the generated application context failed during its creation");
  return std::move(*job.result);
}

namespace {

// An update that ended between two of its renames (the program was killed, the machine went down)
// is undone before anything else starts, so that the desktop never runs beside a daemon or a page
// reader of another version. When that put back the program's own file, this process is the new
// program that the update had already put in place: it starts the old one in its place.
void finish_interrupted_update(char** argv) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return;
  const std::filesystem::path exe(std::string(buf, static_cast<std::size_t>(n)));
  const auto folder = exe.parent_path();
  auto recovery = updater::recover_interrupted_install(folder, updater::installed_files(folder));
  for (const auto& problem : recovery.problems) log::warn("an unfinished update could not be undone: {}", problem);
  if (!recovery.restored) return;
  log::info("an unfinished update was undone");
  struct stat running {
  }, installed{};
  if (::stat("/proc/self/exe", &running) != 0 || ::stat(exe.c_str(), &installed) != 0) return;
  if (running.st_dev == installed.st_dev && running.st_ino == installed.st_ino) return;
  log::flush();
  ::execv(exe.c_str(), argv);
  log::error("could not start the program that was put back: {}", lumox::os_error_text(errno));
}

}  // namespace

}  // namespace startup

void run(int argc, char** argv) {
  auto filter = log::filter_from(std::getenv(log::kFilterVariable));
  bool colour = log::colour_from(std::getenv("NO_COLOR"));
  if (auto r = log::install(std::move(filter), colour); !r)
    startup::fatal("Unable to install global subscriber: " + r.error().message);
  if (auto r = log::install_glib_bridge(); !r)
    startup::fatal("Unable to install global subscriber: " + r.error().message);
  startup::finish_interrupted_update(argv);

  shell::Builder builder;
  builder.plugin(plugins::shell_plugin())
      .plugin(plugins::opener_plugin())
      .plugin(plugins::deep_link_plugin())
      .plugin(plugins::updater_plugin())
      .plugin(plugins::process_plugin());
#ifdef LUMOX_TEST_SEAMS
  builder.plugin(plugins::test_plugin());
#endif

  builder.manage(std::make_shared<terminal::ShellRegistry>());
  builder.setup(daemon::app_setup);
  builder.manage(std::make_shared<daemon::DaemonHandle>());
  builder.invoke_handler(commands::command_handler());

  bool automation = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;
  builder.automation(automation);

  auto assets = context::embedded_assets();
  auto ctx = std::make_shared<context::ApplicationContext>(
      startup::build_context_on_thread([assets] { return context::inner(assets); }));

  // The shell is given only what it shows; the plug-ins and commands read the whole context as
  // managed state.
  builder.manage(ctx);
  auto app = builder.build(context::shell_config(*ctx));
  if (!app) startup::fatal("error while building the application: " + app.error().message);

  int status = app->run(argc, argv, daemon::on_run_event);
  log::flush();
  (void)std::fflush(stdout);
  (void)std::fflush(stderr);
  // Worker threads (tasks, terminal readers, the daemon relay) may still run: end the process
  // here rather than racing them through static destructors.
  std::_Exit(status);
}

}  // namespace lumox::desktop
