# Turns a text file into a C++ function returning its bytes: cmake -DINPUT=.. -DOUTPUT=.. -DFUNCTION=.. -P embed_text.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n"
  "#include <string_view>\n"
  "namespace quorix::audio {\n"
  "namespace { constexpr char kText[] = {${bytes} '\\0'}; }\n"
  "std::string_view ${FUNCTION}() { return {kText, ${size}}; }\n"
  "}  // namespace quorix::audio\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
