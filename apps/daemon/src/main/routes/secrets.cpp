// Placeholder handlers: each answers 501 until its route is built.
#include "main/routes/secrets.hpp"

#if __has_include("main/records/records.hpp")
#include "main/records/records.hpp"
#define LUMOX_HAVE_RECORDS 1
#endif

namespace lumox::routes {

namespace {
[[maybe_unused]] http::Reply not_implemented() { return http::text_reply(501, "not implemented"); }
}  // namespace

http::Reply handle_get_secrets(const AppState&, const std::string&) { return not_implemented(); }

#ifdef LUMOX_HAVE_RECORDS
http::Reply handle_put_secrets(const AppState&, const std::string&, records::SecretsUpdate) { return not_implemented(); }
#endif

}  // namespace lumox::routes
