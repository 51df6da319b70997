# Installs the build tree into a fresh staging directory (DESTDIR) and checks that exactly the two
# programs arrive, in bin under the prefix, with their manual pages in man1, and that the exporter
# runs from there.
# Usage: cmake -DBUILD_DIR=... -DSTAGE_DIR=... -DPREFIX=... -DBIN_DIR=... -DMAN_DIR=...
#        -P install_check.cmake

file(REMOVE_RECURSE "${STAGE_DIR}")
file(MAKE_DIRECTORY "${STAGE_DIR}")
set(ENV{DESTDIR} "${STAGE_DIR}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${output}")
endif()

file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${STAGE_DIR}" "${STAGE_DIR}/*")
list(SORT installed)
string(REGEX REPLACE "^/" "" prefix "${PREFIX}")
set(expected "${prefix}/${BIN_DIR}/velmora" "${prefix}/${BIN_DIR}/velmora-export"
    "${prefix}/${MAN_DIR}/man1/velmora-export.1" "${prefix}/${MAN_DIR}/man1/velmora.1")
list(SORT expected)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed: ${installed}\nexpected: ${expected}")
endif()
# The installed exporter runs on its own, from where it was put.
execute_process(
  COMMAND "${STAGE_DIR}/${prefix}/${BIN_DIR}/velmora-export" --version
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the installed velmora-export --version failed (${result}):\n${output}")
endif()
file(REMOVE_RECURSE "${STAGE_DIR}")
message(STATUS "installed exactly: ${installed}")
