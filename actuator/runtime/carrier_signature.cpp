// placeholder until the code-signing layer lands
#include "actuator/runtime/receipt_carrier.hpp"
namespace corvane::RequesterReceiptCarrierVerifier {
std::optional<RequesterReceiptCarrierSigningIdentity> signingIdentity(const std::string&) { return std::nullopt; }
}
