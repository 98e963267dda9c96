#pragma once

#include "platform/json/json.hpp"

namespace corvane {

// The body of a writeback request: asks the core to store a value the browser wrote back (a
// generated or changed password, sealed into `protectedPackage` by the exact-use engine) as the
// next revision of its vault item, with a revision proof this Mac signs with its machine identity
// key. `payload` is the delivery job's payload (its writeback plan, field name, kind, title, safe
// metadata, request id and browser action are read); `browserContext` goes into the body as given.
//
// Checks the package against the plan, the plan's vault-key certificate (verified against the
// active lifecycle record, whose vault pin it may advance and store) and the record's vault, then
// builds the revision payload, signs the proof over its digest and returns the 13-key body. Every
// failed check, and a missing active lifecycle record, throws "CorvaneBrowserActuator" 45 before
// anything is signed; the certificate verification's, the JSON writer's and the enclave's errors
// pass through. Each call takes a new time and nonce, so callers that must repeat a writeback keep
// the first body. Runs on the caller's thread, keeps no state and writes no log line.
Json browserActuatorFinalizeWritebackBody(const Json& protectedPackage, const Json& payload,
                                          const Json& browserContext);

}  // namespace corvane
