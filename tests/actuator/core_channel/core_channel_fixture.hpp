#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "actuator/core_channel/core_channel_services.hpp"
#include "actuator/core_channel/core_request.hpp"
#include "actuator/core_channel/http_json.hpp"
#include "platform/json/json.hpp"
#include "tests/support/development_core.hpp"
#include "tests/support/installed_clock.hpp"
#include "tests/support/runtime_custody.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane::testing {

// An enrolled machine (active lifecycle record, machine identity key in custody) whose
// configuration names a development core on loopback that has enrolled the same machine, with the
// core's clock set to the installed manual clock. The services are doubles: one approved profile
// ("profile-1", "actor-1", which the core knows the vault approved) and a ledger that records what
// it is asked to register.
class EnrolledMachineWithCore : public ::testing::Test {
protected:
    static constexpr const char* kSeededMachineId = "seeded-machine-1";
    static constexpr const char* kTenant = "tenant-1";
    static constexpr std::int64_t kSessionLifetimeMillis = 900000;

    explicit EnrolledMachineWithCore(bool https = false) : core(https) {
        if (https) setRequesterRuntimeTrustAnchorForTesting(core.caPath());
        record = storeActiveRecord(Json{{"core_base_url", core.url() + "/"}, {"seeded_machine_id", kSeededMachineId},
                                        {"tenant_id", kTenant}});
        writeConfiguration(Json{{"base_url", core.url()}, {"seeded_machine_id", kSeededMachineId},
                                {"hosted_tenant_id", kTenant}});
        core.registerMachine(kSeededMachineId, record["machine_identity_public_key"].get<std::string>(), core.url(),
                             kTenant, kSessionLifetimeMillis);
        core.approveProfile("profile-1", "actor-1");
        core.setClock(clock.nowMilliseconds());
        services.approvedProfile = [this](const PeerIdentity& peerRecord, const std::string& profile, const std::string& actor) {
            profileLookups.push_back(Json{{"peer", peerRecord.toJson()}, {"profile", profile}, {"actor", actor}});
            return profile == "profile-1" && actor == "actor-1" ? std::optional<Json>(Json{{"profile_id", profile}})
                                                                 : std::nullopt;
        };
        services.registerPendingGrant = [this](const Json& proof, const Json& binding) {
            if (ledgerRefusal) throw CorvaneError("CorvaneBrowserExtensionAdmission", 1, *ledgerRefusal);
            registered.push_back(Json{{"proof", proof}, {"binding", binding}});
        };
    }
    ~EnrolledMachineWithCore() override {
        setRequesterRuntimeTrustAnchorForTesting(std::nullopt);
        setRequesterRuntimeTransferLimitForTesting(std::nullopt);
    }

    void writeConfiguration(const Json& configuration) { writeTextFile(configPath, configuration.dump()); }

    Json send(const Json& request) {
        return requesterRuntimeCoreRequest(request, configPath, peer, session, services);
    }

    // The journal entries of requests to one path.
    std::vector<Json> received(const std::string& path) {
        std::vector<Json> entries;
        for (const Json& entry : core.journal()) {
            if (entry["path"] == path) entries.push_back(entry);
        }
        return entries;
    }

    TemporaryHome home;
    InstalledManualClock clock;
    DevelopmentCore core;
    Json record;
    std::string configPath = home.path() + "/requester-actuator.json";
    PeerIdentity peer{.transport = "authenticated_xpc", .pid = 4242};
    RequesterMachineSession session;
    RequesterCoreChannelServices services;
    std::vector<Json> profileLookups;
    std::vector<Json> registered;
    std::optional<std::string> ledgerRefusal;
};

}  // namespace corvane::testing
