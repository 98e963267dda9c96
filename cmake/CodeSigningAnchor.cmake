# The code-signing anchor: the one certificate that signatures with certificates must chain to and
# that "anchor apple generic" names. It is compiled into the platform library, never read at run
# time. A release build is given the real anchor (DER or PEM file); a test build generates a
# throw-away root once into the build tree, with its key beside it for the test kit to sign with.
set(CORVANE_CODE_SIGNING_ANCHOR "" CACHE FILEPATH "Code-signing anchor certificate, DER or PEM (release builds)")

if(CORVANE_TESTING)
  set(CORVANE_TEST_PKI_DIR ${CMAKE_BINARY_DIR}/tests/pki)
  set(_anchor ${CORVANE_TEST_PKI_DIR}/anchor-certificate.der)
  if(NOT EXISTS ${_anchor})
    find_program(OPENSSL_EXECUTABLE openssl REQUIRED)
    file(MAKE_DIRECTORY ${CORVANE_TEST_PKI_DIR})
    execute_process(
      COMMAND ${OPENSSL_EXECUTABLE} req -x509 -new -config ${PROJECT_SOURCE_DIR}/cmake/code_signing/test-anchor.cnf
        -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 -days 7300
        -keyout anchor-key.pem -out anchor-certificate.pem
      COMMAND_ERROR_IS_FATAL ANY
      WORKING_DIRECTORY ${CORVANE_TEST_PKI_DIR} OUTPUT_QUIET ERROR_QUIET)
    execute_process(
      COMMAND ${OPENSSL_EXECUTABLE} x509 -in anchor-certificate.pem -outform DER -out anchor-certificate.der
      COMMAND_ERROR_IS_FATAL ANY
      WORKING_DIRECTORY ${CORVANE_TEST_PKI_DIR})
  endif()
  if(CORVANE_CODE_SIGNING_ANCHOR)
    message(WARNING "CORVANE_CODE_SIGNING_ANCHOR is ignored in a test build: the test hierarchy needs its own root")
  endif()
else()
  if(NOT CORVANE_CODE_SIGNING_ANCHOR OR NOT EXISTS "${CORVANE_CODE_SIGNING_ANCHOR}")
    message(FATAL_ERROR "A release build needs CORVANE_CODE_SIGNING_ANCHOR: the anchor certificate file (DER or PEM)")
  endif()
  set(_anchor ${CORVANE_CODE_SIGNING_ANCHOR})
endif()

file(READ ${_anchor} _anchor_hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," CORVANE_ANCHOR_BYTES "${_anchor_hex}")
set(CORVANE_ANCHOR_SOURCE ${CMAKE_BINARY_DIR}/generated/code_signing_anchor_data.cpp)
# Written only when the bytes change, so a re-configure does not rebuild the platform library.
file(CONFIGURE OUTPUT ${CORVANE_ANCHOR_SOURCE} CONTENT
"// Generated from @_anchor@ by cmake/CodeSigningAnchor.cmake.
#include <cstddef>
namespace corvane::codesign {
extern const unsigned char kCompiledInAnchorBytes[] = {@CORVANE_ANCHOR_BYTES@};
extern const std::size_t kCompiledInAnchorSize = sizeof kCompiledInAnchorBytes;
}
" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_anchor})
