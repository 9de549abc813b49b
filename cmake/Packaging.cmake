# The Debian package that scripts/release.sh makes with CPack (`cpack -G DEB` in a build folder):
# what `cmake --install` installs, under /usr: both programs, the page's stream reader and the
# desktop entry that registers lumox: links. Its dependencies are read from the programs' libraries.
set(LUMOX_PACKAGE_CONTACT "Lumox maintainers <maintainers@lumox.invalid>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_PACKAGE_NAME lumox)
set(CPACK_PACKAGE_VENDOR Lumox)
set(CPACK_PACKAGE_VERSION ${LUMOX_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop application for AI coding agents and chats in local workspaces")
set(CPACK_PACKAGE_CONTACT "${LUMOX_PACKAGE_CONTACT}")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# A pre-release sorts before its release in Debian only with a tilde: 1.2.3~rc.1 < 1.2.3.
string(REPLACE "-" "~" CPACK_DEBIAN_PACKAGE_VERSION "${LUMOX_VERSION}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Not linked but used: the keychain service, the opener and the skill installs.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring, xdg-utils, git")
include(CPack)
