#include "lib/platform/graphics.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace lumox::desktop::platform {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Mesa's own reading of a yes-or-no variable: "1", "true", "yes" or "y" in any case is true.
bool mesa_true(const char* value) {
  if (!value) return false;
  const std::string v = lower(value);
  return v == "1" || v == "true" || v == "yes" || v == "y";
}

}  // namespace

bool software_gl(const std::filesystem::path& dri, const EnvLookup& env) {
  if (mesa_true(env("LIBGL_ALWAYS_SOFTWARE"))) return true;
  if (const char* driver = env("GALLIUM_DRIVER")) {
    const std::string d = lower(driver);
    if (d == "llvmpipe" || d == "softpipe" || d == "swrast") return true;
  }
  // A graphics device that can draw shows up as a render node; without one Mesa falls back to
  // llvmpipe. A card node alone (a display controller, a virtual framebuffer) draws nothing.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind("renderD", 0) == 0) return false;
  return true;
}

Compositing choose_compositing(bool software, const EnvLookup& env, std::string* note) {
  if (const char* value = env(kCompositingVariable); value && *value) {
    const std::string v = lower(value);
    if (v == "on") return Compositing::kOn;
    if (v == "off") return Compositing::kOff;
    if (note) *note = std::string(kCompositingVariable) + "=" + value + " is neither \"on\" nor \"off\"; it is ignored";
  }
  // WebKit's own variables are the user's word too: leave the engine to read them.
  for (const char* own : {"WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_FORCE_COMPOSITING_MODE"})
    if (const char* value = env(own); value && *value) return Compositing::kEngineDefault;
  // Measured at the screen with llvmpipe (bench/terminal/README.md): compositing off takes the
  // painting onto the page's main thread, where the terminal widget parses, and a flood reaches
  // the screen slower, though the process uses a little less processor time. So software OpenGL
  // composites too, said outright rather than left to the engine's default.
  return software ? Compositing::kOn : Compositing::kEngineDefault;
}

namespace {
std::atomic<bool> painting_variable_set{false};
}  // namespace

bool tell_web_processes_to_paint_on_processor() {
  const EnvLookup env = [](const char* name) { return static_cast<const char*>(std::getenv(name)); };
  if (!paint_on_processor(software_gl("/dev/dri", env), env)) return false;
  if (::setenv(kProcessorPaintingVariable, "1", 0) != 0) return false;
  painting_variable_set = true;
  return true;
}

bool painting_variable_is_ours() { return painting_variable_set; }

bool paint_on_processor(bool software, const EnvLookup& env) {
  // An empty value is WebKit's "on" too (anything but "0"): whatever the user set stands.
  if (env(kProcessorPaintingVariable)) return false;
  return software;
}

}  // namespace lumox::desktop::platform
