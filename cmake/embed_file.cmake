# Writes a C++ source that holds the bytes of a file, so the program carries the file in itself.
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DHEADER=<include> -DFUNCTION=<name> [-DNAMESPACE=<ns>] -P embed_file.cmake
# The source defines `std::string_view <FUNCTION>()` in NAMESPACE (default orvik::api), declared
# in HEADER.
if(NOT NAMESPACE)
  set(NAMESPACE "orvik::api")
endif()
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
# Two hex digits per byte, 24 bytes to a line (CMake's expressions have no {n}: spell it out).
string(REPEAT "[0-9a-f]" 48 line)
string(REGEX REPLACE "(${line})" "\\1\n" hex "${hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
if(size EQUAL 0)
  set(bytes "0")
endif()
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} at build time; do not edit.\n"
"#include \"${HEADER}\"\n\n"
"namespace ${NAMESPACE} {\n\n"
"namespace {\n"
"constexpr unsigned char kBytes[] = {\n${bytes}\n};\n"
"}  // namespace\n\n"
"std::string_view ${FUNCTION}() { return {reinterpret_cast<const char*>(kBytes), ${size}}; }\n\n"
"}  // namespace ${NAMESPACE}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
