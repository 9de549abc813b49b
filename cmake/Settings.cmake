# Build settings: values that are not secrets but are chosen per build, kept in one place.
# Every one of them is a cache variable so a release build can override it on the command line.
# The version is written here and nowhere else: both programs read it from a generated header and
# the front end's build gets it as VITE_LUMOX_VERSION.
set(LUMOX_VERSION "0.0.2" CACHE STRING "Version of both programs and the front end (semantic versioning)")
set(LUMOX_APP_ID "app.lumox.desktop" CACHE STRING "Application identifier (a GApplication id)")
# The desktop parses its version when it starts and fails on one it cannot read: refuse it here.
if(NOT LUMOX_VERSION MATCHES "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?(\\+[0-9A-Za-z.-]+)?$")
  message(FATAL_ERROR "LUMOX_VERSION '${LUMOX_VERSION}' is not a semantic version such as 1.2.3 or 1.2.3-rc.1")
endif()
set(LUMOX_WORKOS_API_BASE "https://api.workos.com" CACHE STRING
    "HTTPS origin of the sign-in service's API; the account commands append /user_management/authenticate")
# Self-update: the feed's host and endpoint (the updater fills the three {{…}} marks at each
# check) and the minisign public key that release archives must be signed with, as the Base64
# text of the public-key file (`base64 -w0 key.pub`). The defaults are placeholders: nobody serves
# that host and nobody holds the key's secret half, so a default build has no update feed and says
# so when asked to check. scripts/release.sh sets both for a release build.
set(LUMOX_UPDATE_PLACEHOLDER_HOST "updates.lumox.app")
set(LUMOX_UPDATE_PLACEHOLDER_PUBKEY
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRDlFMEE2QUFEM0Q3NTYzOApSV1E0VnRmVHFxYmcyVzAyOEJuN04xMytRWFhObjd4M1JVUndXTmZWNk9ZeUxuNkdUY0ZzbDUzYwo=")
set(LUMOX_UPDATE_HOST "${LUMOX_UPDATE_PLACEHOLDER_HOST}" CACHE STRING "Host of the update server")
set(LUMOX_UPDATE_ENDPOINT "https://${LUMOX_UPDATE_HOST}/updates/{{target}}/{{arch}}/{{current_version}}" CACHE STRING
    "Update feed URL with the {{target}}, {{arch}} and {{current_version}} marks")
set(LUMOX_UPDATE_PUBKEY "${LUMOX_UPDATE_PLACEHOLDER_PUBKEY}" CACHE STRING
    "Base64 of the minisign public-key file that verifies update archives")
if(LUMOX_UPDATE_ENDPOINT STREQUAL "https://${LUMOX_UPDATE_PLACEHOLDER_HOST}/updates/{{target}}/{{arch}}/{{current_version}}")
  set(LUMOX_UPDATE_FEED_CONFIGURED false)
else()
  set(LUMOX_UPDATE_FEED_CONFIGURED true)
  if(LUMOX_UPDATE_PUBKEY STREQUAL LUMOX_UPDATE_PLACEHOLDER_PUBKEY)
    message(WARNING "LUMOX_UPDATE_ENDPOINT is set but LUMOX_UPDATE_PUBKEY is still the placeholder key: "
                    "no update from that feed will pass the signature check")
  endif()
endif()
# The front end's build settings, under the names the front end reads them by (see
# apps/desktop/src/settings.ts). An empty value means: the environment variable of the same name
# when the front end is built, and failing that the front end's own default. Changing a value, or
# the environment variable behind an empty one, rebuilds the front end and embeds it anew.
set(VITE_WORKOS_CLIENT_ID "" CACHE STRING
    "Public WorkOS client id (\"client_\" and 26 characters); without one, sign-in is not configured")
set(VITE_WORKOS_REDIRECT_URI "" CACHE STRING "Where sign-in returns to; the front end's default is lumox://callback")
set(VITE_LUMOX_API_BASE "" CACHE STRING "HTTPS base of the account backend that creates and renames organisations")
set(VITE_LUMOX_SITE_BASE "" CACHE STRING "HTTPS base of the product's web site")
set(LUMOX_FRONTEND_SETTINGS VITE_WORKOS_CLIENT_ID VITE_WORKOS_REDIRECT_URI VITE_LUMOX_API_BASE VITE_LUMOX_SITE_BASE)
# Builds with test seams have a signed-in window to test, which needs a configured front end: when
# no client id is given they use this one, which no sign-in service knows.
set(LUMOX_TEST_WORKOS_CLIENT_ID "client_01LUMOXTESTSEAMBUILD000000")
