// What the machine draws with, read once at start: whether OpenGL runs on a graphics device or in
// software, and from that whether the web view composites its page with OpenGL.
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

}  // namespace lumox::desktop::platform
