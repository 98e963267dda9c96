/*
 * Signs one file or bundle in place from the command line and prints its cdhash in hexadecimal.
 * Arguments fill the signing options, and a combined check then demands exactly one identity: ad
 * hoc, or a key with its chain. Wrong usage exits with 2, a signing error with 1.
 */
#include <iostream>
#include <string>
#include <vector>

#include "platform/corvane_error.hpp"
#include "common/program_start.hpp"
#include "tools/code_signer.hpp"

namespace {

constexpr const char* kUsage =
    "usage: corvane-signer --identifier ID (--ad-hoc | --key KEY.pem --chain CHAIN.pem)\n"
    "                      [--requirement TEXT | --no-requirement] PATH\n"
    "Signs a file (trailer) or a bundle directory (_CodeSignature/corvane-signature) in place and\n"
    "prints the cdhash. CHAIN.pem holds the certificates leaf first; without --requirement a\n"
    "signature with certificates gets the default designated requirement.\n";

int usage() {
    std::cerr << kUsage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    corvane::prepareProcessAtStart();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    corvane::signer::SigningOptions options;
    std::string key;
    std::string chain;
    std::string path;
    bool adHoc = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        const bool hasValue = i + 1 < arguments.size();
        if (argument == "--identifier" && hasValue) {
            options.identifier = arguments[++i];
        } else if (argument == "--requirement" && hasValue) {
            options.requirement = arguments[++i];
        } else if (argument == "--no-requirement") {
            // An explicit empty text asks for no requirement; leaving the member alone gives the
            // default. If both requirement options appear, the later one wins.
            options.requirement = std::string();
        } else if (argument == "--key" && hasValue) {
            key = arguments[++i];
        } else if (argument == "--chain" && hasValue) {
            chain = arguments[++i];
        } else if (argument == "--ad-hoc") {
            adHoc = true;
        } else if (path.empty() && !argument.starts_with("--")) {
            // A second bare argument, an unknown option or an option lacking its value falls
            // through to usage.
            path = argument;
        } else {
            return usage();
        }
    }
    // Equal sides mean both identities or neither. With --key alone the sides differ, so the last
    // test catches the missing chain.
    if (path.empty() || options.identifier.empty() || adHoc == (!key.empty() || !chain.empty()) ||
        (!adHoc && (key.empty() || chain.empty()))) {
        return usage();
    }
    try {
        std::optional<corvane::signer::SigningCertificate> certificate;
        if (!adHoc) {
            certificate = corvane::signer::loadSigningCertificate(key, chain);
            // The options hold a pointer into `certificate`, which is therefore declared outside
            // this block to outlive signPath.
            options.certificate = &*certificate;
        }
        const corvane::Bytes cdhash = corvane::signer::signPath(path, options);
        std::cout << corvane::hexEncode(cdhash) << "\n";
        return 0;
    } catch (const corvane::CorvaneError& error) {
        std::cerr << "corvane-signer: " << error.what() << "\n";
        return 1;
    }
}
