# Writes a text file into a C++ source as a function returning its bytes:
# cmake -DINPUT=.. -DOUTPUT=.. -DNAMESPACE=.. -DFUNCTION=.. [-DJOIN=..] -P embed_text.cmake
# Bytes are written as escapes, so no text can end a string literal early.
file(READ "${INPUT}" text)
if(JOIN)
  get_filename_component(stem "${JOIN}" NAME_WE)
  set(marker "from ${stem} import *")
  string(FIND "${text}" "\n${marker}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${INPUT} has no line '${marker}' to join ${JOIN} into")
  endif()
  math(EXPR at "${at} + 1")
  string(SUBSTRING "${text}" 0 ${at} head)
  string(SUBSTRING "${text}" ${at} -1 rest)
  string(FIND "${rest}" "\n" line_end)
  if(line_end EQUAL -1)
    set(rest "")
  else()
    math(EXPR line_end "${line_end} + 1")
    string(SUBSTRING "${rest}" ${line_end} -1 rest)
  endif()
  file(READ "${JOIN}" joined)
  set(text "${head}${joined}${rest}")
endif()
string(HEX "${text}" hex)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <string_view>\n"
  "namespace ${NAMESPACE} {\n"
  "std::string_view ${FUNCTION}();\n"
  "namespace { constexpr char k_${FUNCTION}[] = {${bytes} '\\0'}; }\n"
  "std::string_view ${FUNCTION}() { return {k_${FUNCTION}, ${size}}; }\n"
  "}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
