/*
 * Decides whether the code at a path carries the expected signature, and describes that signature
 * as an identity record. The code is first validated against a compiled requirement made of the
 * anchor, identifier and team clauses; its signing details are then read and put through a second
 * set of rules. Both stages build their clauses from the same helpers, so a change to one clause
 * alters both together. A failed rule gives an empty optional, with no reason attached.
 */
#include "actuator/runtime/carrier_signature.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/code_signing/requirement.hpp"

namespace corvane::RequesterReceiptCarrierVerifier {
namespace {

constexpr std::string_view kAnchorClause = "anchor apple generic";
constexpr std::string_view kRootAuthority = "Apple Root CA";
constexpr std::string_view kReleaseLeafPrefix = "Developer ID Application:";
constexpr std::string_view kReleaseAuthority = "Developer ID Certification Authority";
constexpr std::string_view kReleaseClass = "Developer ID Application";
constexpr std::string_view kDevelopmentLeafPrefix = "Apple Development:";
constexpr std::string_view kDevelopmentAuthority = "Apple Worldwide Developer Relations Certification Authority";
constexpr std::string_view kDevelopmentClass = "Apple Development";

std::string identifierClause() { return "identifier \"" + std::string(carrierIdentifier) + "\""; }
std::string teamClause() { return "certificate leaf[subject.OU] = \"" + std::string(teamIdentifier()) + "\""; }

bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

std::string carrierRequirementText() {
    return std::string(kAnchorClause) + " and " + identifierClause() + " and " + teamClause();
}

// Works only on the fields handed in and verifies no signature itself, so validity must be
// established first, as signingIdentity does.
std::optional<RequesterReceiptCarrierSigningIdentity> carrierIdentityFromSigningInformation(
    const codesign::SigningInformation& information) {
    if (information.identifier != carrierIdentifier || information.teamIdentifier != teamIdentifier()) return std::nullopt;
    // Twenty bytes become the 40 hex digits stored below; an empty hash is refused here as well.
    if (information.cdhash.size() != 20) return std::nullopt;
    // The first summary is taken as the leaf's name, so it must be present; later ones may be
    // missing and are skipped when the chain is built.
    if (information.certificateSummaries.empty() || !information.certificateSummaries.front()) return std::nullopt;

    RequesterReceiptCarrierSigningIdentity identity;
    identity.cdhash = hexEncode(information.cdhash);
    identity.commonName = *information.certificateSummaries.front();
    for (const std::optional<std::string>& summary : information.certificateSummaries) {
        if (summary) identity.authorityChain.push_back(*summary);
    }
    if (!contains(identity.authorityChain, kRootAuthority)) return std::nullopt;

    if (!information.designatedRequirement) return std::nullopt;
    identity.designatedRequirement = *information.designatedRequirement;
    // Each clause is searched for as exact text, so spacing and quoting count, while the order of
    // the clauses does not.
    for (const std::string& clause : {std::string(kAnchorClause), identifierClause(), teamClause()}) {
        if (identity.designatedRequirement.find(clause) == std::string::npos) return std::nullopt;
    }

    // Leaf and issuing authority must come from the same pair: a "Developer ID Application:" leaf
    // whose chain names only the development authority matches neither branch and is refused.
    if (identity.commonName.starts_with(kReleaseLeafPrefix) && contains(identity.authorityChain, kReleaseAuthority)) {
        identity.channel = "release";
        identity.certificateClass = kReleaseClass;
    } else if (identity.commonName.starts_with(kDevelopmentLeafPrefix) &&
               contains(identity.authorityChain, kDevelopmentAuthority)) {
        identity.channel = "development";
        identity.certificateClass = kDevelopmentClass;
    } else {
        return std::nullopt;
    }
    identity.identifier = carrierIdentifier;
    identity.teamIdentifier = teamIdentifier();
    return identity;
}

std::optional<RequesterReceiptCarrierSigningIdentity> signingIdentity(const std::string& path) {
    std::optional<codesign::Requirement> requirement = codesign::Requirement::compile(carrierRequirementText());
    if (!requirement) return std::nullopt;
    std::optional<codesign::StaticCode> code = codesign::StaticCode::atPath(path);
    // Signing details can be read even from code whose signature does not verify, so this check
    // has to come before them.
    if (!code || codesign::checkValidity(*code, &*requirement) != codesign::ValidityStatus::valid) return std::nullopt;
    std::optional<codesign::SigningInformation> information = codesign::signingInformation(*code);
    if (!information) return std::nullopt;
    return carrierIdentityFromSigningInformation(*information);
}

}  // namespace corvane::RequesterReceiptCarrierVerifier
