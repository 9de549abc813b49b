# The application context's build-time inputs: the build settings as a generated header, and the
# default window icon decoded from its picture. Included from this folder's CMakeLists.txt.
set(context_out ${CMAKE_CURRENT_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/native/src/lib/context/build_settings.hpp.in
               ${context_out}/lib/context/build_settings.hpp @ONLY)
target_include_directories(desktop_core PUBLIC ${context_out})

add_executable(embed_icon native/tools/embed_icon.cpp)
target_link_libraries(embed_icon PRIVATE PkgConfig::GTK3 lumox_warnings)
if(LUMOX_SANITIZE)
  target_compile_options(embed_icon PRIVATE -fno-sanitize=all)
  target_link_options(embed_icon PRIVATE -fno-sanitize=all)
endif()
add_custom_command(
  OUTPUT ${context_out}/window_icon_data.cpp
  COMMAND embed_icon ${CMAKE_CURRENT_SOURCE_DIR}/native/icons/32x32.png ${context_out}/window_icon_data.cpp
  DEPENDS embed_icon ${CMAKE_CURRENT_SOURCE_DIR}/native/icons/32x32.png
  COMMENT "Embedding the window icon"
  VERBATIM)
target_sources(desktop_core PRIVATE ${context_out}/window_icon_data.cpp)

# The link-click scripts the shell and opener plug-ins add to every page live as plain
# JavaScript (the front end's tests load them into a DOM) and are compiled in as text.
set(page_scripts ${CMAKE_CURRENT_SOURCE_DIR}/native/src/lib/permissions/page_scripts)
file(READ ${page_scripts}/shell_links.js LUMOX_SHELL_LINKS_JS)
file(READ ${page_scripts}/opener_links.js LUMOX_OPENER_LINKS_JS)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${page_scripts}/shell_links.js ${page_scripts}/opener_links.js)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/native/src/lib/permissions/page_scripts.cpp.in
               ${context_out}/page_scripts_data.cpp @ONLY)
target_sources(desktop_core PRIVATE ${context_out}/page_scripts_data.cpp)
