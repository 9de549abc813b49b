// The deep-link relay: one "deep-link://new-url" event with a list of opened URLs becomes one
// "deep-link" event per URL for the page, each URL in the Standard's serialised form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lib/shell/app.hpp"

namespace lumox::desktop::deeplink {

inline constexpr const char* kOpenedEvent = "deep-link://new-url";
inline constexpr const char* kPageEvent = "deep-link";

// The payload text as a list of normalised URLs, all or nothing: one JSON array (white space
// around it allowed, nothing else after it) of strings that each parse as absolute URLs.
std::optional<std::vector<std::string>> relay_urls(std::string_view payload);

// The listener: emits "deep-link" once per URL, in order; a payload that fails emits nothing.
// URLs are never logged (they carry sign-in codes).
void on_deep_link(const shell::AppHandle& app, const nlohmann::json& payload);

// Subscribes on_deep_link for the application's lifetime.
void subscribe(const shell::AppHandle& app);

}  // namespace lumox::desktop::deeplink
