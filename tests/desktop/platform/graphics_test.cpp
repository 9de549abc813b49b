/*
 * Checks three decisions the platform layer makes about graphics: whether OpenGL runs in software,
 * which compositing mode the web engine gets, and whether pages are painted on the processor. Each
 * test is a table of cases run in a loop, with the case's description streamed into a failing
 * expectation. The environment reaches the code under test only through an `EnvLookup` built from
 * the case's map, so no case reads or changes the process environment. `software_gl` is fed a real
 * folder made under a fresh temporary home per case. The other two functions take its answer as a
 * plain flag.
 */
#include "lib/platform/graphics.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/temp_home.hpp"

namespace lumox::desktop::platform {
namespace {

namespace fs = std::filesystem;

// The map is captured by value, so the pointers handed out stay valid for as long as the returned
// lookup lives. A missing name gives nullptr, as getenv does. A name set to "" gives an empty
// string, not null, which is what the "empty value counts as unset" case relies on.
EnvLookup lookup(const std::map<std::string, std::string>& env) {
  return [env](const char* name) -> const char* {
    const auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
}

// The device folder as a machine has it: nodes named as the kernel names them (plain files here,
// the detection looks at names only).
fs::path device_folder(const fs::path& root, const std::vector<std::string>& nodes) {
  const fs::path dri = root / "dri";
  fs::create_directories(dri);
  // Each node is an empty file. The temporary stream is closed at the end of the statement.
  for (const auto& n : nodes) std::ofstream(dri / n) << "";
  return dri;
}

// A render node named "renderD<n>" means a hardware device, whatever its number. "card<n>" alone,
// an empty folder or no folder at all means software. Mesa's variables then override the folder
// either way. LIBGL_ALWAYS_SOFTWARE read as yes ("1", "TRUE") gives software, and read as no ("0",
// "false") gives hardware. GALLIUM_DRIVER gives software only when it names llvmpipe or softpipe.
TEST(SoftwareGl, ReadsTheDeviceFolderAndMesasVariables) {
  struct Case {
    const char* what;
    std::vector<std::string> nodes;
    bool folder;  // false: no device folder at all
    std::map<std::string, std::string> env;
    bool software;
  };
  const std::vector<Case> cases = {
      {"a render node", {"card0", "renderD128"}, true, {}, false},
      {"a second device's render node only", {"card1", "renderD129"}, true, {}, false},
      {"a display controller without a render node", {"card0"}, true, {}, true},
      {"an empty device folder", {}, true, {}, true},
      {"no device folder (a container, a virtual machine)", {}, false, {}, true},
      {"Mesa told to draw in software", {"renderD128"}, true, {{"LIBGL_ALWAYS_SOFTWARE", "1"}}, true},
      {"Mesa's yes in another case", {"renderD128"}, true, {{"LIBGL_ALWAYS_SOFTWARE", "TRUE"}}, true},
      {"Mesa told not to", {"renderD128"}, true, {{"LIBGL_ALWAYS_SOFTWARE", "0"}}, false},
      {"Mesa's no in words", {"renderD128"}, true, {{"LIBGL_ALWAYS_SOFTWARE", "false"}}, false},
      {"llvmpipe named", {"renderD128"}, true, {{"GALLIUM_DRIVER", "llvmpipe"}}, true},
      {"softpipe named", {"renderD128"}, true, {{"GALLIUM_DRIVER", "softpipe"}}, true},
      {"a device's driver named", {"renderD128"}, true, {{"GALLIUM_DRIVER", "radeonsi"}}, false},
  };
  for (const auto& c : cases) {
    lumox::test::TempHome root;
    // When there is no folder, the path "no-dri" under the fresh home is never created. Each case
    // gets its own home, so nodes from one case never show up in the next.
    const fs::path dri = c.folder ? device_folder(root.path(), c.nodes) : root.path() / "no-dri";
    EXPECT_EQ(software_gl(dri, lookup(c.env)), c.software) << c.what;
  }
}

// LUMOX_COMPOSITING decides first, read without regard to case. An empty value counts as unset,
// and an unknown value is ignored and noted. When that variable does not decide, software OpenGL
// gives kOn and a device gives kEngineDefault. If either WebKit compositing variable is set, the
// choice is kEngineDefault even on software OpenGL, unless our own variable is also set.
TEST(Compositing, FollowsTheUsersWordThenTheMachinesGraphics) {
  struct Case {
    const char* what;
    bool software;
    std::map<std::string, std::string> env;
    Compositing choice;
    // Whether `choose_compositing` wrote anything into its note out-parameter.
    bool noted;
  };
  const std::vector<Case> cases = {
      {"software OpenGL", true, {}, Compositing::kOn, false},
      {"a graphics device", false, {}, Compositing::kEngineDefault, false},
      {"the user turns it off on software OpenGL", true, {{"LUMOX_COMPOSITING", "off"}}, Compositing::kOff, false},
      {"the user turns it off on a device", false, {{"LUMOX_COMPOSITING", "off"}}, Compositing::kOff, false},
      {"the user asks for it on a device", false, {{"LUMOX_COMPOSITING", "on"}}, Compositing::kOn, false},
      {"the user's word in capitals", true, {{"LUMOX_COMPOSITING", "OFF"}}, Compositing::kOff, false},
      {"an empty value counts as unset", false, {{"LUMOX_COMPOSITING", ""}}, Compositing::kEngineDefault, false},
      {"an unknown value is noted and ignored", true, {{"LUMOX_COMPOSITING", "maybe"}}, Compositing::kOn, true},
      {"WebKit's own variable is left to WebKit",
       true,
       {{"WEBKIT_FORCE_COMPOSITING_MODE", "1"}},
       Compositing::kEngineDefault,
       false},
      {"WebKit's off switch is left to WebKit",
       false,
       {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}},
       Compositing::kEngineDefault,
       false},
      {"ours wins over WebKit's",
       true,
       {{"LUMOX_COMPOSITING", "off"}, {"WEBKIT_FORCE_COMPOSITING_MODE", "1"}},
       Compositing::kOff,
       false},
  };
  for (const auto& c : cases) {
    // A fresh string for each case, so a note can only come from the case that is running.
    std::string note;
    EXPECT_EQ(choose_compositing(c.software, lookup(c.env), &note), c.choice) << c.what;
    EXPECT_EQ(!note.empty(), c.noted) << c.what << ": " << note;
  }
}

// Processor painting is chosen only for software OpenGL with WEBKIT_SKIA_ENABLE_CPU_RENDERING
// unset. Any value of that variable, "1" included, gives false, which leaves the engine to act on
// it. LUMOX_COMPOSITING plays no part here.
TEST(ProcessorPainting, OnSoftwareOpenGlUnlessTheUserSetTheEnginesVariable) {
  struct Case {
    const char* what;
    bool software;
    std::map<std::string, std::string> env;
    bool processor;
  };
  const std::vector<Case> cases = {
      {"software OpenGL", true, {}, true},
      {"a graphics device", false, {}, false},
      {"the user asks for OpenGL painting", true, {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}}, false},
      {"the user's own yes is left as it is", true, {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}}, false},
      {"the user's yes on a device is left as it is", false, {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}}, false},
      {"compositing turned off by the user changes nothing", true, {{"LUMOX_COMPOSITING", "off"}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(paint_on_processor(c.software, lookup(c.env)), c.processor) << c.what;
}

}  // namespace
}  // namespace lumox::desktop::platform
