// JSON forms of the store's rows as the routes answer them: every key in its order, an absent
// value as null.
#pragma once

#include <nlohmann/json.hpp>

#include "db/models.hpp"

namespace lumox::routes {

nlohmann::ordered_json to_json(const db::Project& project);
nlohmann::ordered_json to_json(const db::ChatSummary& chat);
nlohmann::ordered_json to_json(const db::Chat& chat);

}  // namespace lumox::routes
