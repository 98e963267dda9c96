#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "actuator/core_channel/local_channel_registration.hpp"
#include "actuator/custody/exact_use_state.hpp"
#include "actuator/foundation/lifecycle_store.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "tests/actuator/core_channel/core_channel_fixture.hpp"
#include "tests/support/exact_use_custody_kit.hpp"

namespace corvane::testing {

// An enrolled machine whose exact-use custody holds the key the development core's vault wraps its
// vault key to, and names the core's authorizer device as the vault's signer: what the core
// delivers for a secret action this process asked for must run here, once. Pending grants go to
// the process-wide ledger, where the delivery-job path looks for them.
class DeliveryJobCore : public EnrolledMachineWithCore {
protected:
    static constexpr const char* kVaultValue = "vault välue / 42";

    void SetUp() override {
        ::signal(SIGPIPE, SIG_IGN);
        initializeRequesterProcessConstants();
        services.registerPendingGrant = requesterProcessCoreChannelServices().registerPendingGrant;

        // Both the lifecycle record and the exact-use custody name the core's vault and its signer
        // device, so the core's vault-key certificates verify here.
        const Json vault = core.control("GET", "/_dev/vault");
        Json state = custody.state();
        for (const char* key : {"vault_id", "signer_device_id", "signer_key_id", "signer_key_fingerprint",
                                "signer_public_key"}) {
            record[key] = vault[key];
            state[key] = vault[key];
        }
        storeRequesterLifecycleRecordAtomically(record);
        state["seeded_machine_id"] = kSeededMachineId;
        state["machine_identity_public_key"] = record["machine_identity_public_key"];
        state["machine_identity_key_fingerprint"] = machineKeyFingerprint(record);
        saveUseState(state);

        core.control("POST", "/_dev/machine",
                     Json{{"seeded_machine_id", kSeededMachineId},
                          {"machine_identity_public_key", record["machine_identity_public_key"]},
                          {"audience", core.url()},
                          {"tenant_id", kTenant},
                          {"exact_use_key",
                           {{"public_key", standardBase64Encode(custody.unwrapKey.publicKey())},
                            {"key_fingerprint", custody.unwrapKeyFingerprint()},
                            {"key_id", custody.unwrapKeyFingerprint().substr(0, 16)}}}});
        core.control("POST", "/_dev/vault/items",
                     Json{{"item_id", "item_db"}, {"field_name", "password"}, {"value", kVaultValue}, {"item_revision", 2}});
    }

    // A shell script under `name` with the body given.
    std::string script(const std::string& name, const std::string& body) {
        const std::string path = scripts.file(name);
        std::ofstream(path) << "#!/bin/sh\n" << body;
        ::chmod(path.c_str(), 0755);
        return path;
    }

    // A shell script that shows whether it saw the vault value, then prints it.
    std::string tool() {
        return script("deploy", std::string("[ \"$DB_PASSWORD\" = '") + kVaultValue +
                                    "' ] && echo same\necho \"db=$DB_PASSWORD\"\n");
    }

    Json runBundleBody(const std::string& path) {
        struct stat status {};
        ::stat(path.c_str(), &status);
        Json descriptor{{"is_simple", true},
                        {"argv", {path}},
                        {"executable_identity",
                         {{"realpath", path},
                          {"device", static_cast<std::int64_t>(status.st_dev)},
                          {"inode", static_cast<std::int64_t>(status.st_ino)}}}};
        return Json{{"delivery_target_id", "target-1"},
                    {"command", "deploy"},
                    {"working_directory", scripts.path()},
                    {"command_descriptor", descriptor},
                    {"bindings",
                     {{{"binding_name", "db"}, {"item_id", "item_db"}, {"field_name", "password"}, {"env_var", "DB_PASSWORD"}}}}};
    }

    // The agent's run-bundle intent as the core channel relays it.
    static Json runBundleRequest(const Json& body) {
        return Json{{"capability", "mcp"}, {"method", "POST"}, {"path", "/v1/vault/secret-actions/run-bundles"},
                    {"body", body}, {"client_profile_id", "profile-1"}, {"local_channel_actor_id", "actor-1"}};
    }
    void requestRunBundle(const Json& body) { send(runBundleRequest(body)); }

    ExactUseCustodyKit custody;
    TemporaryDirectory scripts;
};

}  // namespace corvane::testing
