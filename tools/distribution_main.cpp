/*
 * Turns command-line options into one buildDistribution call and prints the resulting runtime
 * digest. Options are first collected as plain text and checked for presence, then converted, the
 * source files are hashed and the signing certificate is loaded, all before the build directory is
 * created. The exit status is 2 for wrong usage, 1 for an exception while preparing or building,
 * and 0 on success. The digest goes to standard output and messages to standard error, so a script
 * can capture the digest alone.
 */
#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "actuator/runtime/runtime_components.hpp"
#include "platform/corvane_error.hpp"
#include "common/program_start.hpp"
#include "tools/distribution_builder.hpp"

namespace {

constexpr const char* kUsage =
    "usage: corvane-distribution --build-directory DIR [--carrier PATH]\n"
    "         --actuator FILE --controller FILE --browser-worker FILE --node FILE --executor FILE\n"
    "         --extension-tree DIR --channel development|release [--release-sequence N]\n"
    "         --version TEXT --build TEXT --source-commit HEX40 --source FILE [--source FILE]...\n"
    "         --key KEY.pem --chain CHAIN.pem [--presigned COMPONENT]...\n"
    "Lays out a build directory (which must not exist yet) from the given programs, Node runtime,\n"
    "executor script and extension tree, signs the programs, writes the distribution receipt into a\n"
    "universal carrier (default: runtime-receipt.carrier inside the build directory) and signs it\n"
    "with the maker's key and chain (PEM, leaf first). A component named with --presigned (its file\n"
    "name in the build, e.g. corvane-node) already carries the maker's signature and ships as it is,\n"
    "so a digest pinned from that file stays true. Prints the receipt's runtime digest.\n";

int usage() {
    std::cerr << kUsage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    corvane::prepareProcessAtStart();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    std::map<std::string, std::string> values;
    std::vector<std::string> sources;
    std::set<std::string> presigned;
    // Options that may be given once. --source and --presigned are absent because they can repeat
    // and are handled before this list is consulted.
    const std::vector<std::string> known{"--build-directory", "--carrier",    "--actuator",       "--controller",
                                         "--browser-worker",  "--node",       "--executor",       "--extension-tree",
                                         "--channel",         "--release-sequence", "--version",  "--build",
                                         "--source-commit",   "--key",        "--chain"};
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        // Every option takes a value, so a lone last argument is refused. The next argument is
        // taken as the value whatever it looks like.
        if (i + 1 >= arguments.size()) return usage();
        const std::string& value = arguments[++i];
        if (option == "--source") {
            sources.push_back(value);
        } else if (option == "--presigned") {
            // Only a code-signed component can carry a signature of its own.
            const corvane::RequesterRuntimeComponent* component = corvane::requesterRuntimeComponent(value);
            if (component == nullptr || !component->isSigned()) return usage();
            presigned.insert(value);
        } else if (std::find(known.begin(), known.end(), option) != known.end() && !values.count(option)) {
            // Reached at most once per option: a second --channel, for example, fails the count
            // test and ends in the usage text.
            values[option] = value;
        } else {
            return usage();
        }
    }
    // --carrier and --release-sequence are left out because they have defaults below. Presence is
    // what counts here, so an empty value passes.
    for (const char* required : {"--build-directory", "--actuator", "--controller", "--browser-worker", "--node",
                                 "--executor", "--extension-tree", "--channel", "--version", "--build",
                                 "--source-commit", "--key", "--chain"}) {
        if (!values.count(required)) return usage();
    }
    if (sources.empty()) return usage();
    try {
        // Filled by position, so the order must follow the fields of DistributionInputs. The six
        // paths are all strings, and a swapped pair would still compile.
        corvane::tools::DistributionInputs inputs{values["--actuator"], values["--controller"], values["--browser-worker"],
                                                  values["--node"], values["--executor"], values["--extension-tree"], presigned};
        corvane::tools::DistributionDescription description;
        description.channel = values["--channel"];
        // Text that does not begin with a number makes stoll throw, which the handler below turns
        // into exit status 1.
        description.releaseSequence = values.count("--release-sequence") ? std::stoll(values["--release-sequence"]) : 0;
        description.version = values["--version"];
        description.build = values["--build"];
        description.sourceCommit = values["--source-commit"];
        // Reads the sources now, so a missing one fails before anything is laid out. Entries keep
        // the order of the command line, which enters the receipt's source digest.
        for (const std::string& source : sources) description.sources.push_back(corvane::tools::distributionSourceEntry(source));
        const std::string buildDirectory = values["--build-directory"];
        // The default lies in the build directory, which buildDistribution has created by the time
        // it writes the carrier.
        const std::string carrier =
            values.count("--carrier") ? values["--carrier"] : buildDirectory + "/runtime-receipt.carrier";
        const corvane::signer::SigningCertificate maker =
            corvane::signer::loadSigningCertificate(values["--key"], values["--chain"]);
        const auto distribution = corvane::tools::buildDistribution(inputs, description, maker, buildDirectory, carrier);
        std::cout << distribution.receipt.value("runtime_digest", std::string()) << "\n";
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "corvane-distribution: " << error.what() << "\n";
        return 1;
    }
}
