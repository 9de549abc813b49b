# Run by the build (cmake -P) in one of two modes; NAMES is the comma-separated list of the
# front end's settings.
#
#   MODE=resolve  works out each setting's value: the cache value (passed as -DVALUE_<name>=…),
#                 else the environment variable of that name, else FALLBACK_<name> when given.
#                 Writes them to OUT, but touches the file only when a value changed, so that the
#                 front end is rebuilt exactly when one of its settings changes.
#   MODE=build    runs `NPM run build` in the current folder with the values in SETTINGS (a file
#                 that MODE=resolve wrote) as its environment, whatever the caller's environment holds,
#                 into the folder OUT_DIR when one is given.
string(REPLACE "," ";" names "${NAMES}")

if(MODE STREQUAL "resolve")
  set(text "# Written by the build; the front end is rebuilt when this file changes.\n")
  foreach(name IN LISTS names)
    set(value "${VALUE_${name}}")
    if(value STREQUAL "")
      set(value "$ENV{${name}}")
    endif()
    if(value STREQUAL "" AND DEFINED FALLBACK_${name})
      set(value "${FALLBACK_${name}}")
    endif()
    string(APPEND text "set(${name} [==[${value}]==])\n")
  endforeach()
  set(old "")
  if(EXISTS "${OUT}")
    file(READ "${OUT}" old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE "${OUT}" "${text}")
  endif()
elseif(MODE STREQUAL "build")
  include("${SETTINGS}")
  set(env)
  foreach(name IN LISTS names)
    list(APPEND env "${name}=${${name}}")
  endforeach()
  set(out_dir)
  if(DEFINED OUT_DIR)
    set(out_dir -- --outDir "${OUT_DIR}")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env ${env} "${NPM}" run build --silent ${out_dir} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the front end's build failed (${status})")
  endif()
else()
  message(FATAL_ERROR "MODE must be resolve or build")
endif()
