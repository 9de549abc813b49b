# The application context's build-time inputs: the build settings as a generated header, and the
# default window icon decoded from its picture. Included from this folder's CMakeLists.txt.
set(context_out ${CMAKE_CURRENT_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/native/src/lib/context/build_settings.hpp.in
               ${context_out}/lib/context/build_settings.hpp @ONLY)
target_include_directories(desktop_core PUBLIC ${context_out})

add_executable(embed_icon native/tools/embed_icon.cpp)
target_link_libraries(embed_icon PRIVATE PkgConfig::GTK3 lumox_warnings)
add_custom_command(
  OUTPUT ${context_out}/window_icon_data.cpp
  COMMAND embed_icon ${CMAKE_CURRENT_SOURCE_DIR}/native/icons/32x32.png ${context_out}/window_icon_data.cpp
  DEPENDS embed_icon ${CMAKE_CURRENT_SOURCE_DIR}/native/icons/32x32.png
  COMMENT "Embedding the window icon"
  VERBATIM)
target_sources(desktop_core PRIVATE ${context_out}/window_icon_data.cpp)
