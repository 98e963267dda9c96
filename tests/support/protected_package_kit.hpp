#pragma once

#include <cstdint>
#include <string>

#include "platform/bytes.hpp"
#include "platform/json/json.hpp"
#include "tests/support/exact_use_custody_kit.hpp"

namespace corvane::testing {

// Seals protected packages (version 2) as the core does for one item field, with the signed item
// revision that names them. Written from the package format on its own, so a test that verifies
// or opens a kit package checks the two sides against each other.
struct ProtectedPackageSpec {
    std::string packageID = "pkg_kit_0001";
    std::string itemID = "item_kit";
    std::string fieldName = "password";
    std::string custodyMode = "blind_value_release";
    std::int64_t itemRevision = 3;
    std::string value = "correct horse battery staple";
    std::int64_t createdAtEpochMs = 1'800'000'000'000;
};

// The package sealed under the custody's vault key at its epoch: the value under a fresh data key,
// the data key wrapped under the vault key.
Json sealProtectedPackage(const ProtectedPackageSpec& spec, const ExactUseCustodyKit& custody);

// The associated data of a package's wrapped data key.
Json itemKeyAad(const Json& packageAAD, std::int64_t vaultKeyEpoch);

// Opens a package under the vault key: the wrapped data key, then the value (throws the box's
// errors). For cross-checks of packages sealed elsewhere.
std::string openProtectedPackageValue(const Json& package, const SecretBytes& vaultKey);

// Who signs a revision.
enum class RevisionWriter { authorizerDevice, requesterMachine };

// The revision payload of the package's item, written by `writer`, naming the package under its
// field.
Json revisionPayloadFor(const Json& package, const ExactUseCustodyKit& custody, RevisionWriter writer,
                        std::int64_t issuedAtEpochMs = 1'800'000'000'000);
// The seventeen-key revision proof of the payload, signed by the writer the payload names.
Json signRevisionProof(const Json& payload, const ExactUseCustodyKit& custody);
// The same proof body re-signed after a change, for tests that alter a signed field.
Json resignRevisionProof(Json proof, const ExactUseCustodyKit& custody);

// What the core puts beside one package in a delivery payload: "secret_package", the revision
// payload, proof and proof hash, the certificate, chain and wrapped vault key.
Json packageUseSources(const Json& package, const Json& revisionPayload, const Json& revisionProof,
                       const ExactUseCustodyKit& custody);
// The package sources of a fresh package for `spec`, its revision written by `writer`.
Json sealedPackageUseSources(const ProtectedPackageSpec& spec, const ExactUseCustodyKit& custody,
                             RevisionWriter writer = RevisionWriter::authorizerDevice);

}  // namespace corvane::testing
