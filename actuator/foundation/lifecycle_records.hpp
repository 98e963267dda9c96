#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "actuator/foundation/keychain_items.hpp"
#include "platform/json/json.hpp"

namespace corvane {

inline constexpr std::string_view kRequesterLifecycleStateVacant = "vacant";
inline constexpr std::string_view kRequesterLifecycleStateSetupPending = "setup_pending";
inline constexpr std::string_view kRequesterLifecycleStateActive = "active";

// {"vault_pins": the record's vault_pins} when that is an object of objects, else
// {"vault_pins": {}}; every writer of a new lifecycle record merges it in so pins survive.
Json requesterVaultKeyPins(const std::optional<Json>& record);

// The vacant record: version 1, state "vacant", the consumed artifact and its time, no approved
// profiles or consumed action authorizations, and the vault pins of the record being vacated.
Json vacantRequesterLifecyclePreservingManifestPin(const std::optional<Json>& record,
                                                   const std::string& consumedArtifactHash = "",
                                                   std::int64_t consumedUntil = 0);

// Present (with the loaded record), inaccessible (with a keychain status) or absent.
class RequesterCustodyRecordState {
public:
    struct Present {
        Json record;
    };
    struct Inaccessible {
        OSStatus status;
    };
    struct Absent {};

    static RequesterCustodyRecordState present(Json record) { return RequesterCustodyRecordState(Present{std::move(record)}); }
    static RequesterCustodyRecordState inaccessible(OSStatus status) { return RequesterCustodyRecordState(Inaccessible{status}); }
    static RequesterCustodyRecordState absent() { return RequesterCustodyRecordState(Absent{}); }

    const std::variant<Present, Inaccessible, Absent>& value() const { return value_; }
    bool isPresent() const { return std::holds_alternative<Present>(value_); }
    bool isInaccessible() const { return std::holds_alternative<Inaccessible>(value_); }
    bool isAbsent() const { return std::holds_alternative<Absent>(value_); }
    // The status of an inaccessible record; none otherwise.
    std::optional<OSStatus> inaccessibleStatus() const;

    // The record of `present`, nothing otherwise.
    std::optional<Json> readableRecord() const;
    bool isPresentOrInaccessible() const { return !isAbsent(); }

private:
    explicit RequesterCustodyRecordState(std::variant<Present, Inaccessible, Absent> value) : value_(std::move(value)) {}
    std::variant<Present, Inaccessible, Absent> value_;
};

// Loads the lifecycle record and tells the three states apart; never throws.
RequesterCustodyRecordState requesterCustodyRecordState(const LocalAuthenticationContextRef& authenticationContext);

// The data representation of the machine identity key, handed out only while the verified record
// is "setup_pending" or "active". Throws the load's errors, the generic lifecycle error or the
// key read's status errors.
Bytes requesterCustodyRepresentation(RequesterSecureEnclaveRole role);

}  // namespace corvane
