// The account commands of sign-in: token exchange and refresh at the sign-in service, and
// organisation ensure and rename at the account backend. Each sends one POST with a fresh client
// and reads the reply as JSON before looking at its status, so the service's own error fields
// become the command's error text. Nothing is kept between calls; tokens are never logged.
//
// Each command starts the request and hands the answer to `finish` (on the calling thread when
// nothing could be sent, otherwise on the thread of the outgoing exchanges, so no thread waits for
// the service).
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "lumox/result.hpp"

namespace lumox::commands {

using nlohmann::json;
using nlohmann::ordered_json;

// The sign-in service's authenticate address: the build setting's API base (or, in builds with
// test seams, LUMOX_TEST_WORKOS_URL) followed by "/user_management/authenticate".
std::string workos_authenticate_url();

// What a started command calls with its answer, exactly once.
using Finish = std::function<void(Result<ordered_json>)>;

// POSTs the body to the authenticate address and maps the reply to AuthTokens
// {access_token, refresh_token, user, organization_id} or the service's error text.
void workos_authenticate(const json& body, Finish finish);
void auth_exchange_code(const std::string& client_id, const std::string& code, const std::string& code_verifier,
                        Finish finish);
void auth_refresh(const std::string& client_id, const std::string& refresh_token, Finish finish);
// POSTs to the endpoint exactly as given, with the access token as bearer. The token only goes to
// an https endpoint or to a loopback http one; anything else is refused before sending.
// ensure → OrgInfo {organization_id, name, created}; update → the saved name as a JSON text.
void auth_ensure_org(const std::string& endpoint, const std::string& access_token, Finish finish);
void auth_update_org(const std::string& endpoint, const std::string& access_token, const std::string& organization_id,
                     const std::string& name, Finish finish);

}  // namespace lumox::commands
