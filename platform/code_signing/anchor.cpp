#include "platform/code_signing/anchor.hpp"

#include <cstddef>

namespace corvane::codesign {

// Defined in the source the build generates from the anchor file.
extern const unsigned char kCompiledInAnchorBytes[];
extern const std::size_t kCompiledInAnchorSize;

const Bytes& compiledInAnchorCertificate() {
    static const Bytes anchor(kCompiledInAnchorBytes, kCompiledInAnchorBytes + kCompiledInAnchorSize);
    return anchor;
}

}  // namespace corvane::codesign
