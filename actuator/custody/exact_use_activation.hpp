#pragma once

#include "platform/json/json.hpp"

namespace corvane {

// Turns the pending exact-use state active from the core's enrollment authorization: checks its
// binding to the pending state and its signature by the signer device, the vault-key certificate
// and this Mac's holder entry, pins the vault and stores the first vault-key wrap. Replies
// {authorized, activated, key_fingerprint}. Refusals throw "CorvaneExactUse" 7 (request or
// state), 8 (binding or grant), 9 (signature) or 36 (pin rollback); nothing is written before
// the final save.
Json useActivate(const Json& request);

}  // namespace corvane
