# Compiler cache, warnings and sanitizers shared by every target of the project.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_library(lumox_warnings INTERFACE)
target_compile_options(lumox_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(DEFINED ENV{CI} AND NOT "$ENV{CI}" STREQUAL "" AND NOT "$ENV{CI}" STREQUAL "false")
  target_compile_options(lumox_warnings INTERFACE -Werror)
endif()

# Debug builds link with lld when the compiler can use it: GNU ld takes several times as long for
# the large test executables, and those links come at the end of a build, when little else runs
# beside them. Other builds keep the system's linker.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld LUMOX_HAVE_LLD)
  if(LUMOX_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

if(LUMOX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(LUMOX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "LUMOX_FUZZ needs clang (configure with CC=clang CXX=clang++, as scripts/fuzz.sh does)")
  endif()
  # Every library the harnesses link is instrumented for coverage; only the harnesses get
  # libFuzzer's main (fuzz/CMakeLists.txt). clang 14 cannot emit the `function` check's data for
  # the split parts of a coroutine ("Cannot represent a difference across sections"), so that one
  # check is left out.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(LUMOX_TEST_SEAMS)
  add_compile_definitions(LUMOX_TEST_SEAMS=1)
endif()

# Adds a static library made of every source file below the given folders.
# Globbing keeps the tree free of hand-kept file lists; CONFIGURE_DEPENDS picks up new files.
function(lumox_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;EXCLUDE;LINK" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    list(APPEND sources ${found})
  endforeach()
  foreach(pattern IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${pattern}")
  endforeach()
  if(NOT sources)
    # A layer that has no code yet still gives a linkable library.
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp "")
    set(sources ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
  endif()
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PUBLIC ${ARG_LINK} PRIVATE lumox_warnings)
endfunction()
