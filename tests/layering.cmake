# Fails when the HTTP layer, the text helpers or the domain include anything
# of the event loops: net drives http, never the other way.
# Usage: cmake -DSOURCE_DIR=<repository root> -P layering.cmake
file(GLOB_RECURSE lower_layers
  "${SOURCE_DIR}/src/http/*" "${SOURCE_DIR}/src/text/*" "${SOURCE_DIR}/src/price_list.*")
set(violations "")
foreach(file IN LISTS lower_layers)
  file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]net/")
  foreach(line IN LISTS includes)
    file(RELATIVE_PATH name "${SOURCE_DIR}" "${file}")
    string(APPEND violations "  ${name}: ${line}\n")
  endforeach()
endforeach()
if(lower_layers STREQUAL "")
  message(FATAL_ERROR "no sources found under ${SOURCE_DIR}/src")
endif()
if(violations)
  message(FATAL_ERROR "src/net is included from below it:\n${violations}")
endif()
