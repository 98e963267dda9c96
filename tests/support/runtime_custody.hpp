#pragma once

#include <string>

#include "actuator/runtime/runtime_measurement.hpp"
#include "platform/bytes.hpp"
#include "platform/json/json.hpp"

namespace corvane::testing {

// A generated build measured as a staged candidate. Its pin fields are the ones the build's own
// actuator finds when it measures itself, so a record made from them pins that build.
RequesterMeasuredRuntime measuredStagedBuild(const std::string& buildDirectory, const std::string& carrierPath);

// A measured runtime given rather than measured, for setups in a process that is no build: every
// field a pending record pins, with made-up values.
RequesterMeasuredRuntime givenRunningBuildMeasurement();

// Custody of the current home pinned to the measured runtime: the machine identity key (installed
// when none is in custody yet) and a lifecycle record naming it, stored through the lifecycle
// store so that it is signed and chained like any other.
// A complete "active" record, as an enrolled Mac holds it.
void storeActiveRecordPinning(const RequesterMeasuredRuntime& measured);
// That record, not stored, naming `signerKey` (X9.63) as the vault's signer device key; the
// machine identity key is installed in custody when none is.
Json activeRecordPinning(const RequesterMeasuredRuntime& measured, const Bytes& signerKey);
// A complete "active" record with made-up runtime pins, for tests that never measure a runtime;
// `changes` are merged into it before it is stored. Gives the stored record.
Json storeActiveRecord(const Json& changes = Json::object());
// A "setup_pending" record of a setup that expires an hour from now.
void storeSetupPendingRecordPinning(const RequesterMeasuredRuntime& measured);

// One vault-key pin, of "vault-1", as an enrolled Mac holds it.
Json sampleVaultPins();
// Custody of an enrolled Mac holding `pins` in each part, without runtime pins: the machine identity
// key, an active lifecycle record naming it, and an active exact-use state of "vault-1" with an
// unwrap key representation.
void storeCustodyHoldingVaultPins(const Json& pins);

}  // namespace corvane::testing
