#pragma once

#include "platform/json/json.hpp"
#include "tests/support/vault_key_certificate_kit.hpp"

namespace corvane::testing {

// A sealed package of the kind the exact-use engine writes back: "item-1" revision 4, field
// "password", in the kit's vault at epoch 1.
Json sampleWritebackPackage(const VaultKeyCertificateKit& kit);

// The payload of a job planning that revision (an update, under the kit's genesis certificate),
// with the members a writeback body carries; its field name comes with blanks around it.
Json sampleWritebackPayload(const VaultKeyCertificateKit& kit);

}  // namespace corvane::testing
