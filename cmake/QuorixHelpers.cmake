# Helpers shared by the folders' CMakeLists.txt files.

set(QUORIX_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_text.cmake)

# quorix_add_subdirectories(): adds every child folder that has a CMakeLists.txt, in name order,
# so that a new area's folder needs no line of its own.
function(quorix_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# quorix_embed_text(<out-var> FILE <text file> NAMESPACE <ns> FUNCTION <name> [JOIN <file>])
# Generates a C++ source defining `std::string_view <ns>::<name>()` that returns the file's bytes.
# With JOIN, the file's line `from <JOIN's stem> import *` is replaced by that file's text, so that the
# embedded script runs as one file. The generated source's path goes into <out-var>.
function(quorix_embed_text out_var)
  cmake_parse_arguments(E "" "FILE;NAMESPACE;FUNCTION;JOIN" "" ${ARGN})
  if(NOT E_FILE OR NOT E_NAMESPACE OR NOT E_FUNCTION)
    message(FATAL_ERROR "quorix_embed_text needs FILE, NAMESPACE and FUNCTION")
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${E_FUNCTION}.cpp)
  get_filename_component(name ${E_FILE} NAME)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${E_FILE} -DJOIN=${E_JOIN} -DOUTPUT=${out} -DNAMESPACE=${E_NAMESPACE}
            -DFUNCTION=${E_FUNCTION} -P ${QUORIX_EMBED_SCRIPT}
    DEPENDS ${E_FILE} ${E_JOIN} ${QUORIX_EMBED_SCRIPT}
    COMMENT "Embedding ${name}"
    VERBATIM)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
