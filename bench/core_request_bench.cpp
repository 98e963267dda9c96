// One warm core request on loopback (machine session cached, request proof signed with the
// machine identity key) against the development core, beside the parts of it spent signing.
// Run from a Release build (see CMakeLists.txt here); node and the development core's packages
// (npm ci in <build>/tools/development-core) must be in place.
#include <benchmark/benchmark.h>

#include <memory>

#include "actuator/core_channel/core_request.hpp"
#include "actuator/core_channel/machine_request_proof.hpp"
#include "actuator/custody/active_lifecycle_gate.hpp"
#include "actuator/foundation/lifecycle_records.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/secure_enclave/secure_enclave.hpp"
#include "tests/support/development_core.hpp"
#include "tests/support/runtime_custody.hpp"
#include "tests/support/temp_home.hpp"

namespace corvane {
namespace {

const Json kRequest{{"capability", "mcp"}, {"method", "GET"}, {"path", "/v1/services"},
                    {"client_profile_id", "profile-1"}, {"local_channel_actor_id", "actor-1"}};

// An enrolled machine and a core that knows it, made once for every benchmark here.
struct Setting {
    testing::TemporaryHome home;
    testing::DevelopmentCore core;
    std::string configPath = home.path() + "/requester-actuator.json";
    PeerIdentity peer{.transport = "authenticated_xpc"};
    RequesterCoreChannelServices services;
    RequesterMachineSession session;

    Setting() {
        const Json record = testing::storeActiveRecord(
            Json{{"core_base_url", core.url()}, {"seeded_machine_id", "seed-1"}, {"tenant_id", "tenant-1"}});
        testing::writeTextFile(configPath, Json{{"base_url", core.url()}, {"seeded_machine_id", "seed-1"},
                                                {"hosted_tenant_id", "tenant-1"}}.dump());
        core.registerMachine("seed-1", record["machine_identity_public_key"].get<std::string>(), core.url(), "tenant-1");
        core.approveProfile("profile-1", "actor-1");
        services.approvedProfile = [](const PeerIdentity&, const std::string&, const std::string&) {
            return std::optional<Json>(Json::object());
        };
        services.registerPendingGrant = [](const Json&, const Json&) {};
        requesterRuntimeCoreRequest(kRequest, configPath, peer, session, services);  // opens the session
    }
};

Setting& setting() {
    static auto* shared = new Setting();
    return *shared;
}

void warmCoreRequest(benchmark::State& state) {
    Setting& s = setting();
    for (auto _ : state) {
        benchmark::DoNotOptimize(requesterRuntimeCoreRequest(kRequest, s.configPath, s.peer, s.session, s.services));
    }
}

// The request proof alone: lifecycle and authority reads, the key opened, the proof signed.
void requestProofHeaders(benchmark::State& state) {
    Setting& s = setting();
    const Json proofRequest{{"method", "GET"}, {"path", "/v1/services"}, {"params", Json::object()}, {"json_body", nullptr}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(nativeMachineProofHeaders(proofRequest, "profile-1", "actor-1", s.services));
    }
}

// The ML-DSA-65 signature over a request proof of the real size, with the key already open.
void machineProofSignature(benchmark::State& state) {
    setting();
    const auto key = secure_enclave::MlDsa65EnclaveKey::restore(
        requesterCustodyRepresentation(RequesterSecureEnclaveRole::machineIdentity));
    const Bytes proofBytes(760, 'p');
    for (auto _ : state) benchmark::DoNotOptimize(key.sign(proofBytes));
}

// One read of the active lifecycle record (envelope verified, machine key opened and compared):
// a warm agent request makes it twice, besides the authority binding and the key read.
void activeLifecycleRead(benchmark::State& state) {
    setting();
    for (auto _ : state) benchmark::DoNotOptimize(activeRequesterLifecycle());
}

BENCHMARK(warmCoreRequest)->Unit(benchmark::kMicrosecond);
BENCHMARK(requestProofHeaders)->Unit(benchmark::kMicrosecond);
BENCHMARK(machineProofSignature)->Unit(benchmark::kMicrosecond);
BENCHMARK(activeLifecycleRead)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane
