# `format-check` fails when a C++ source differs from .clang-format; `format` rewrites them in place.
find_program(QUORIX_CLANG_FORMAT NAMES clang-format-14 clang-format)
if(NOT QUORIX_CLANG_FORMAT)
  message(STATUS "clang-format not found: no format and format-check targets")
  return()
endif()
set(format_globs)
foreach(dir src context tests tools)
  foreach(ext c h cpp hpp)
    list(APPEND format_globs ${CMAKE_SOURCE_DIR}/${dir}/*.${ext})
  endforeach()
endforeach()
file(GLOB_RECURSE format_sources CONFIGURE_DEPENDS ${format_globs})
list(FILTER format_sources EXCLUDE REGEX "/node_modules/")
list(SORT format_sources)
add_custom_target(format-check
  COMMAND ${QUORIX_CLANG_FORMAT} --dry-run --Werror ${format_sources}
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  COMMENT "Checking the C++ sources against .clang-format"
  VERBATIM)
add_custom_target(format
  COMMAND ${QUORIX_CLANG_FORMAT} -i ${format_sources}
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  COMMENT "Formatting the C++ sources with .clang-format"
  VERBATIM)
