# Writes OUTPUT, a C++ source holding every file of ROOT (except its test/ and
# node_modules/ folders) as a byte array, looked up by its path under ROOT.
# FUNCTION names the function that lists them (default embedded_files); when
# INCLUDE is given, only the files whose path matches that regular expression.
if(NOT FUNCTION)
  set(FUNCTION embedded_files)
endif()
file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/*")
list(FILTER files EXCLUDE REGEX "^(test|node_modules)/|/node_modules/")
if(INCLUDE)
  list(FILTER files INCLUDE REGEX "${INCLUDE}")
endif()
list(SORT files)

set(body "// Generated at build time from files of the source tree.\n#include \"shell/assets.h\"\n\nnamespace velmora {\nnamespace {\n")
set(table "")
set(index 0)
foreach(path IN LISTS files)
  file(READ "${ROOT}/${path}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char asset_${index}[] = {${bytes}0};\n")
  string(APPEND table "    {\"/${path}\", {reinterpret_cast<const char*>(asset_${index}), ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nconst std::vector<EmbeddedFile>& ${FUNCTION}() {\n  static const std::vector<EmbeddedFile> files = {\n${table}  };\n  return files;\n}\n\n}  // namespace velmora\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
