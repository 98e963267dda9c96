// Our side of the post-quantum cross-check (post_quantum.check.mjs). Reads one JSON request on
// standard input and writes one JSON answer; every byte string is hex.
//
//   generate:     for each case {kemSeed, kemMessage, dsaSeed, message, context} our key pairs, the
//                 deterministic encapsulation with kemMessage, its decapsulation, and a deterministic
//                 and a hedged signature of message under context
//   decapsulate:  {kemSeed, ciphertexts[]} -> the shared secrets our key opens
//   verify:       {items: [{publicKey, message, context, signature}]} -> our verdicts
#include <stdexcept>
#include <string>

#include "platform/corvane_error.hpp"
#include "platform/crypto/ml_dsa.hpp"
#include "platform/crypto/ml_kem.hpp"
#include "platform/json/json.hpp"
#include "tests/interop/interop_tool.hpp"

namespace {

using corvane::Bytes;
using corvane::Json;
using corvane::SecretBytes;
namespace crypto = corvane::crypto;

Bytes hexField(const Json& object, const char* name) {
    auto decoded = corvane::hexDecode(object.at(name).get<std::string>());
    if (!decoded) throw std::runtime_error(std::string("not hex: ") + name);
    return *decoded;
}

std::string hex(const Bytes& bytes) { return corvane::hexEncode(bytes); }

Json generate(const Json& request) {
    Json answers = Json::array();
    for (const Json& item : request.at("cases")) {
        crypto::MlKem768KeyPair kem = crypto::mlKem768KeyPairFromSeed(SecretBytes(hexField(item, "kemSeed")));
        Bytes messageSeed = hexField(item, "kemMessage");
        std::array<std::uint8_t, 32> kemMessage{};
        if (messageSeed.size() != kemMessage.size()) throw std::runtime_error("kemMessage must be 32 bytes");
        std::copy(messageSeed.begin(), messageSeed.end(), kemMessage.begin());
        crypto::MlKem768Encapsulation encapsulation = crypto::mlKem768EncapsulateDeterministic(kem.publicKey, kemMessage);
        SecretBytes opened = crypto::mlKem768Decapsulate(kem.secretKey, encapsulation.ciphertext);

        crypto::MlDsa65KeyPair dsa = crypto::mlDsa65KeyPairFromSeed(SecretBytes(hexField(item, "dsaSeed")));
        Bytes message = hexField(item, "message");
        Bytes context = hexField(item, "context");
        answers.push_back(Json{
            {"kemPublicKey", hex(kem.publicKey)},
            {"kemSecretKey", hex(kem.secretKey.bytes())},
            {"ciphertext", hex(encapsulation.ciphertext)},
            {"sharedSecret", hex(encapsulation.sharedSecret.bytes())},
            {"decapsulated", hex(opened.bytes())},
            {"dsaPublicKey", hex(dsa.publicKey)},
            {"dsaSecretKey", hex(dsa.secretKey.bytes())},
            {"deterministicSignature", hex(crypto::mlDsa65SignDeterministic(dsa.secretKey, message, context))},
            {"hedgedSignature", hex(crypto::mlDsa65Sign(dsa.secretKey, message, context))},
        });
    }
    return answers;
}

Json decapsulate(const Json& request) {
    crypto::MlKem768KeyPair kem = crypto::mlKem768KeyPairFromSeed(SecretBytes(hexField(request, "kemSeed")));
    Json secrets = Json::array();
    for (const Json& ciphertext : request.at("ciphertexts")) {
        auto bytes = corvane::hexDecode(ciphertext.get<std::string>());
        if (!bytes) throw std::runtime_error("ciphertext not hex");
        secrets.push_back(hex(crypto::mlKem768Decapsulate(kem.secretKey, *bytes).bytes()));
    }
    return secrets;
}

Json verify(const Json& request) {
    Json verdicts = Json::array();
    for (const Json& item : request.at("items")) {
        verdicts.push_back(crypto::mlDsa65Verify(hexField(item, "publicKey"), hexField(item, "message"),
                                                 hexField(item, "signature"), hexField(item, "context")));
    }
    return verdicts;
}

}  // namespace

int main() {
    return corvane::interop::runInteropTool("pq interop tool",
                                            {{"generate", generate}, {"decapsulate", decapsulate}, {"verify", verify}});
}
