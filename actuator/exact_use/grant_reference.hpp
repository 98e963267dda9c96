#pragma once

#include <cstdint>
#include <string>

#include "platform/json/json.hpp"

namespace corvane {

// What names one grant of the grant ledger and echoes what the ledger filed for it: the digest of
// the signed request proof, its nonce, the helper session epoch and profile store it was asked
// under, and the end of its pending window. A plain value: read once from its JSON form and then
// compared field by field by the ledger.
struct ExactUseGrantReference {
    std::string proofSHA256{};
    std::string requestNonce{};
    std::string helperSessionEpoch{};
    std::int64_t profileStoreGeneration = 0;
    std::string profileStoreSHA256{};
    std::int64_t pendingExpiresAtEpochMS = 0;

    // The grant reference record {"proof_sha256", "request_nonce", "helper_session_epoch",
    // "profile_store_generation", "profile_store_sha256", "pending_expires_at_epoch_ms"}, read
    // leniently: texts trimmed (anything but a text reads as ""), integers as the lenient integer
    // reader gives them (anything unusable as 0, which no pending grant carries). Other keys are
    // not looked at; whoever needs the exact key set checks it on the record.
    static ExactUseGrantReference fromJson(const Json& reference);
};

}  // namespace corvane
