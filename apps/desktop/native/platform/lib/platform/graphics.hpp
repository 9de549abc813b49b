// What the machine draws with, read once at start: whether OpenGL runs on a graphics device or in
// software, and from that whether the web view composites its page with OpenGL and whether its
// layers are painted with OpenGL or on the processor.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace lumox::desktop::platform {

// The variable through which a user chooses compositing: "on" or "off".
inline constexpr char kCompositingVariable[] = "LUMOX_COMPOSITING";

// Reads one environment variable; null when it is not set.
using EnvLookup = std::function<const char*(const char*)>;

// True when OpenGL would run in software (Mesa's llvmpipe or softpipe) here: Mesa is told to
// (LIBGL_ALWAYS_SOFTWARE true, or GALLIUM_DRIVER naming a software driver), or `dri` (normally
// /dev/dri) holds no render node for a graphics device to draw on. Only the folder and the
// environment are read: no OpenGL library is loaded to ask it.
bool software_gl(const std::filesystem::path& dri, const EnvLookup& env);

enum class Compositing { kEngineDefault, kOn, kOff };

// How the web view composites: the user's LUMOX_COMPOSITING ("on" or "off") when it is one of
// those; the engine's default when the user gave WebKit's own compositing variables, or when OpenGL
// has a graphics device; on for software OpenGL, where it was measured faster on the screen than
// off. `note` gets a line for the log when the user's value is neither "on" nor "off".
Compositing choose_compositing(bool software, const EnvLookup& env, std::string* note = nullptr);

// WebKit's variable that has its web process paint the page's layers on the processor (Skia's
// raster painting) rather than with OpenGL. The web process reads it from the environment it was
// started with (set inside the process later, it comes too late). Any value but "0" turns it on.
inline constexpr char kProcessorPaintingVariable[] = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// Whether the window tells its web process to paint on the processor: with software OpenGL, unless
// the user set WebKit's variable (either way), which then stands as they set it. There, painting
// "with OpenGL" is painting on the processor too, through llvmpipe, and every texture it paints
// into or keeps (tiles, glyph atlases, cached masks) is the web process's own memory: with 20
// terminal tabs the process held some 60 MB more live allocations of the C allocator than painting
// on the processor (bench/terminal/README.md). The layers are still composited with OpenGL. A
// graphics device keeps the engine's choice.
bool paint_on_processor(bool software, const EnvLookup& env);

// Puts WebKit's variable into this process's environment when paint_on_processor says so, for the
// web processes it starts (they take the environment of the program); true when it did. Called at
// the start of the program, before any thread reads the environment.
bool tell_web_processes_to_paint_on_processor();

// True once tell_web_processes_to_paint_on_processor has set the variable: it is the window's, not
// the user's, and the programs of the terminal tabs are started without it.
bool painting_variable_is_ours();

}  // namespace lumox::desktop::platform
