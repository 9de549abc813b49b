/*
 * Serves reading and writing a workspace's provider keys. A write edits the secrets file through
 * one update callback, applying a separate change to each of the three keys, and then answers
 * exactly as a read would. A failed write answers 500 and reports no status.
 */
#include "main/routes/secrets.hpp"

#include <nlohmann/json.hpp>

#include "db/secrets_file.hpp"
#include "main/chat/provider_table.hpp"
#include "main/keys/keys.hpp"
#include "main/records/records.hpp"
#include "main/records/writers.hpp"

namespace lumox::routes {

namespace {

// Both routes answer from a fresh read of the file and the environment.
http::Reply status_reply(const std::string& ws) {
  records::SecretsStatus status{keys::provider_key_status(ws, chat::kAnthropic),
                                keys::provider_key_status(ws, chat::kOpenAi),
                                keys::provider_key_status(ws, chat::kGemini)};
  return http::json_reply(records::to_json(status));
}

// Turns a three-state body field into a change: an absent field keeps the stored key, null removes
// it, and any text replaces it. A body that names only one provider leaves the other two as they
// were.
db::SecretChange change_of(const records::TriStateText& field) {
  if (field.is_absent()) return db::SecretChange::keep();
  if (field.is_null()) return db::SecretChange::remove();
  return db::SecretChange::set(field.text);
}

}  // namespace

http::Reply handle_get_secrets(const AppState&, const std::string& ws) { return status_reply(ws); }

http::Reply handle_put_secrets(const AppState&, const std::string& ws, records::SecretsUpdate body) {
  auto written = db::update_secrets(ws, [&](db::Secrets& secrets) {
    db::apply_secret_update(secrets.anthropic_api_key, change_of(body.anthropic_api_key));
    db::apply_secret_update(secrets.openai_api_key, change_of(body.openai_api_key));
    db::apply_secret_update(secrets.gemini_api_key, change_of(body.gemini_api_key));
  });
  if (!written) return http::error_response(500, written.error());
  return status_reply(ws);
}

}  // namespace lumox::routes
