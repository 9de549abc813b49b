# Build settings: values that are not secrets but are chosen per build, kept in one place.
# Every one of them is a cache variable so a release build can override it on the command line.
set(LUMOX_VERSION "0.0.2" CACHE STRING "Version of both programs")
set(LUMOX_APP_ID "app.lumox.desktop" CACHE STRING "Application identifier")
set(LUMOX_WORKOS_API_BASE "https://api.workos.com" CACHE STRING
    "HTTPS origin of the sign-in service's API; the account commands append /user_management/authenticate")
