# Writes a C++ source holding a built executable's bytes (cmake -P): INPUT the file, OUTPUT the
# source, SYMBOL the array's name in namespace NAMESPACE (SYMBOL "Size" holds its length). Written
# only when the bytes change, so an unchanged rebuild compiles nothing.
cmake_minimum_required(VERSION 3.25)
file(READ ${INPUT} _hex HEX)
string(LENGTH "${_hex}" _hex_length)
math(EXPR _size "${_hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT
"// Generated from @INPUT@ by cmake/EmbedExecutable.cmake.
#include <cstddef>
namespace @NAMESPACE@ {
extern const unsigned char @SYMBOL@[] = {@_bytes@};
extern const std::size_t @SYMBOL@Size = @_size@;
}
" @ONLY)
