/*
 * Makes and recognises the single error that the carrier's verifier and parser throw, matching
 * both domain and code so that other exceptions are not taken for it.
 */
#include "actuator/foundation/process_constants.hpp"
#include "actuator/runtime/receipt_carrier.hpp"

namespace corvane::RequesterReceiptCarrierVerifier {

std::string_view teamIdentifier() { return corvaneRequesterTeamIdentifier; }

CorvaneError invalid() { return CorvaneError(kVerificationErrorDomain, static_cast<std::int64_t>(VerificationErrorCode::invalid)); }

bool isInvalid(const std::exception& error) {
    const auto* ours = dynamic_cast<const CorvaneError*>(&error);
    return ours != nullptr && ours->is(kVerificationErrorDomain, 1);
}

}  // namespace corvane::RequesterReceiptCarrierVerifier
