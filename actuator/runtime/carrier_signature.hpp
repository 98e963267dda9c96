#pragma once

#include <optional>

#include "actuator/runtime/receipt_carrier.hpp"
#include "platform/code_signing/code_signature.hpp"

namespace corvane::RequesterReceiptCarrierVerifier {

// The fixed requirement every carrier must satisfy: the anchor, the carrier identifier and the
// maker's team.
std::string carrierRequirementText();

// The rules on what a valid carrier signature says (identifier, team, cdhash, certificates, the
// designated requirement's three clauses, the channel); none when one fails.
std::optional<RequesterReceiptCarrierSigningIdentity> carrierIdentityFromSigningInformation(
    const codesign::SigningInformation& information);

}  // namespace corvane::RequesterReceiptCarrierVerifier
