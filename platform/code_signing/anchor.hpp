#pragma once

#include "platform/bytes.hpp"

namespace corvane::codesign {

// The certificate that "anchor apple generic" and every signature with certificates must chain
// to, compiled in from the build (DER, or PEM text; see cmake/CodeSigningAnchor.cmake). Test
// builds compile in a throw-away root generated into the build tree.
const Bytes& compiledInAnchorCertificate();

}  // namespace corvane::codesign
