# The front end is built with npm and embedded into the desktop's libraries on every build, so
# that the program always carries the current front end. Included from this folder's CMakeLists.txt after
# desktop_core exists.

find_program(LUMOX_NODE node)
find_program(LUMOX_NPM npm)
if(NOT LUMOX_NODE OR NOT LUMOX_NPM)
  message(FATAL_ERROR
    "lumox-desktop embeds its web front end, which is built with Node.js (20.19 or newer) and npm, "
    "but node or npm was not found on PATH. Install them with scripts/install-deps.sh (Debian "
    "packages nodejs and npm), or configure with -DLUMOX_BUILD_DESKTOP=OFF to build the daemon alone.")
endif()
execute_process(COMMAND ${LUMOX_NODE} --version OUTPUT_VARIABLE LUMOX_NODE_VERSION
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE node_status)
string(REGEX REPLACE "^v" "" LUMOX_NODE_VERSION "${LUMOX_NODE_VERSION}")
if(NOT node_status EQUAL 0 OR LUMOX_NODE_VERSION VERSION_LESS 20.19)
  message(FATAL_ERROR "The front end's build tools need Node.js 20.19 or newer; ${LUMOX_NODE} is "
                      "'${LUMOX_NODE_VERSION}'.")
endif()

set(LUMOX_FRONTEND_DIR ${CMAKE_CURRENT_SOURCE_DIR})
# A second build folder with other settings (scripts/check-build-settings.sh) builds its front end
# elsewhere, so that it never replaces the one another build embedded and checks.
set(LUMOX_FRONTEND_DIST ${LUMOX_FRONTEND_DIR}/dist CACHE PATH "Folder the front end is built into")
set(frontend_out ${CMAKE_CURRENT_BINARY_DIR}/frontend)

# The symbol font is cut down to the symbols the interface draws (fontTools, Debian's
# python3-fonttools and python3-brotli). An interpreter first on PATH may lack them (a pyenv one):
# the system's is tried too.
set(LUMOX_FONT_PYTHON "" CACHE FILEPATH "Python 3 with fontTools and brotli, for the symbol font")
if(NOT LUMOX_FONT_PYTHON)
  find_program(path_python3 python3)
  foreach(candidate IN ITEMS ${path_python3} /usr/bin/python3)
    execute_process(COMMAND ${candidate} -c "import fontTools.subset, fontTools.varLib.instancer, brotli"
                    RESULT_VARIABLE font_python_status OUTPUT_QUIET ERROR_QUIET)
    if(font_python_status EQUAL 0)
      set(LUMOX_FONT_PYTHON ${candidate} CACHE FILEPATH "Python 3 with fontTools and brotli, for the symbol font" FORCE)
      break()
    endif()
  endforeach()
endif()
if(NOT LUMOX_FONT_PYTHON)
  message(FATAL_ERROR
    "lumox-desktop cuts its symbol font down at build time with Python's fontTools, which was not found "
    "(neither python3 on PATH nor /usr/bin/python3 can import fontTools and brotli). Install them with "
    "scripts/install-deps.sh (Debian packages python3-fonttools and python3-brotli), or point "
    "LUMOX_FONT_PYTHON at an interpreter that has them.")
endif()
set(symbols_font_source
    ${LUMOX_FRONTEND_DIR}/node_modules/@fontsource-variable/material-symbols-outlined/files/material-symbols-outlined-latin-full-normal.woff2)
set(symbols_font ${LUMOX_FRONTEND_DIR}/generated/material-symbols.woff2)
add_custom_command(
  OUTPUT ${symbols_font}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${LUMOX_FRONTEND_DIR}/generated
  COMMAND ${LUMOX_FONT_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/native/tools/subset_symbols.py
          ${LUMOX_FRONTEND_DIR}/src/ui/symbols.ts ${symbols_font_source} ${symbols_font}
  DEPENDS ${frontend_out}/npm-ci.stamp ${LUMOX_FRONTEND_DIR}/src/ui/symbols.ts
          ${CMAKE_CURRENT_SOURCE_DIR}/native/tools/subset_symbols.py
  COMMENT "Cutting the symbol font down to the symbols in use"
  VERBATIM)

# Host tool that turns the built folder into the generated table.
add_executable(embed_assets native/tools/embed_assets.cpp native/src/lib/assets/script_hash.cpp)
target_include_directories(embed_assets PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/native/src)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI PkgConfig::SODIUM lumox_warnings)
# Build tools run during the build: sanitizer reports (leak checks at exit included) must not be
# able to fail it.
if(LUMOX_SANITIZE)
  target_compile_options(embed_assets PRIVATE -fno-sanitize=all)
  target_link_options(embed_assets PRIVATE -fno-sanitize=all)
endif()

# npm ci only when the package list changes: it removes and reinstalls node_modules.
add_custom_command(
  OUTPUT ${frontend_out}/npm-ci.stamp
  COMMAND ${CMAKE_COMMAND} -E make_directory ${frontend_out}
  COMMAND ${LUMOX_NPM} ci --no-audit --no-fund
  COMMAND ${CMAKE_COMMAND} -E touch ${frontend_out}/npm-ci.stamp
  WORKING_DIRECTORY ${LUMOX_FRONTEND_DIR}
  DEPENDS ${LUMOX_FRONTEND_DIR}/package.json ${LUMOX_FRONTEND_DIR}/package-lock.json
  COMMENT "Installing the front end's npm packages (npm ci)"
  VERBATIM)

# The front end's settings (cmake/Settings.cmake) are worked out on every build, so that a changed
# cache value or environment variable is seen; the file they go to changes only when one of them
# did, and the front end is rebuilt when it does.
set(frontend_settings ${frontend_out}/settings.cmake)
string(JOIN "," frontend_setting_names ${LUMOX_FRONTEND_SETTINGS} VITE_LUMOX_VERSION)
set(frontend_setting_values)
foreach(name IN LISTS LUMOX_FRONTEND_SETTINGS)
  list(APPEND frontend_setting_values "-DVALUE_${name}=${${name}}")
endforeach()
# The front end shows the version of both programs, never one of its own.
list(APPEND frontend_setting_values "-DVALUE_VITE_LUMOX_VERSION=${LUMOX_VERSION}")
if(LUMOX_TEST_SEAMS)
  list(APPEND frontend_setting_values "-DFALLBACK_VITE_WORKOS_CLIENT_ID=${LUMOX_TEST_WORKOS_CLIENT_ID}")
endif()
add_custom_target(frontend_settings
  COMMAND ${CMAKE_COMMAND} -E make_directory ${frontend_out}
  COMMAND ${CMAKE_COMMAND} -DMODE=resolve -DNAMES=${frontend_setting_names} ${frontend_setting_values}
          -DOUT=${frontend_settings} -P ${LUMOX_FRONTEND_DIR}/frontend-settings.cmake
  BYPRODUCTS ${frontend_settings}
  COMMENT "Checking the front end's build settings"
  VERBATIM)

file(GLOB_RECURSE frontend_sources CONFIGURE_DEPENDS
     ${LUMOX_FRONTEND_DIR}/src/* ${LUMOX_FRONTEND_DIR}/public/*)
add_custom_command(
  OUTPUT ${frontend_out}/embedded_assets.cpp ${frontend_out}/embedded_assets.bin
  COMMAND ${CMAKE_COMMAND} -DMODE=build -DNAMES=${frontend_setting_names} -DSETTINGS=${frontend_settings}
          -DNPM=${LUMOX_NPM} -DOUT_DIR=${LUMOX_FRONTEND_DIST} -P ${LUMOX_FRONTEND_DIR}/frontend-settings.cmake
  COMMAND embed_assets ${LUMOX_FRONTEND_DIST} ${frontend_out}/embedded_assets.cpp ${frontend_out}/embedded_assets.bin
  WORKING_DIRECTORY ${LUMOX_FRONTEND_DIR}
  DEPENDS ${frontend_out}/npm-ci.stamp ${frontend_sources} embed_assets ${frontend_settings} ${symbols_font}
          ${LUMOX_FRONTEND_DIR}/frontend-settings.cmake
          ${LUMOX_FRONTEND_DIR}/index.html ${LUMOX_FRONTEND_DIR}/vite.config.ts ${LUMOX_FRONTEND_DIR}/tsconfig.json
          ${LUMOX_FRONTEND_DIR}/brandMarks.ts ${LUMOX_FRONTEND_DIR}/brand-marks.json
  COMMENT "Building the front end and embedding it"
  VERBATIM)

# The embedded front end is a library of its own, linked by whatever links desktop_core. As a
# source of desktop_core it would hold back the compiling of every file of desktop_core, and of
# everything linking it, until npm and the front end's build were done: CMake starts a target's
# compiles only once the files that the target and its dependencies generate exist.
add_library(desktop_frontend STATIC ${frontend_out}/embedded_assets.cpp)
target_include_directories(desktop_frontend PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/native/src)
target_link_libraries(desktop_frontend PRIVATE lumox_warnings)
target_link_libraries(desktop_core INTERFACE desktop_frontend)
set_source_files_properties(${frontend_out}/embedded_assets.cpp PROPERTIES
  GENERATED TRUE OBJECT_DEPENDS ${frontend_out}/embedded_assets.bin)
