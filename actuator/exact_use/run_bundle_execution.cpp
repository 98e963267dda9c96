#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "actuator/exact_use/exact_use_redaction.hpp"
#include "actuator/exact_use/exact_use_toolchain.hpp"
#include "actuator/exact_use/execution_internal.hpp"
#include "actuator/exact_use/grant_consumption.hpp"
#include "actuator/exact_use/key_wipe.hpp"
#include "actuator/exact_use/package_opening.hpp"
#include "actuator/exact_use/ledgers.hpp"
#include "actuator/exact_use/process_ledgers.hpp"
#include "actuator/foundation/exact_use_error.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/process/leftover_job_processes.hpp"
#include "platform/text/unicode_text.hpp"

extern char** environ;

namespace corvane {

namespace {

// Of each output stream this much is kept while it is read (the rest is drained): far more than
// the 16384 characters that come back after redaction, so a secret near the cut is still whole.
constexpr std::size_t kRunBundleOutputKeptBytes = 1 << 20;
// A signal that ends the command is reported as the shell reports it.
constexpr int kSignalExitCodeBase = 128;

[[noreturn]] void refuseBundle(CorvaneExactUseError code) { throw exactUseError(code); }
// The same with what was refused, which the agent is told when the job did not run.
[[noreturn]] void refuseBundle(CorvaneExactUseError code, std::string what) {
    throw CorvaneError(kExactUseErrorDomain, static_cast<std::int64_t>(code), std::move(what));
}

// Why a job refused before its grant was spent did not run, from the refusal: what it names, or
// for a command that could not start, the system's words.
std::string notRunReason(const CorvaneError& error) {
    if (error.domain() == process::kChildProcessErrorDomain) {
        return "not run: the command could not start: " +
               (error.description().empty() ? std::string("error ") + std::to_string(error.code()) : error.description());
    }
    if (!error.description().empty()) return "not run: " + error.description();
    return "not run: the run bundle was refused before it started";
}

// The same for the log: a code for the kind of refusal, and the words it came with.
std::string notRunLogReason(const CorvaneError& error) {
    std::string reason = error.domain() == process::kChildProcessErrorDomain ? "command_could_not_start" : "run_bundle_refused";
    if (!error.description().empty()) reason += " detail=" + error.description();
    return reason;
}

struct CollectedBinding {
    std::string name;
    std::string variable;
    UseVerifiedPackage package;
};

// Binding name → secret, wiped when the job ends on any path. The values are kept a second time
// as a list, for the redaction, reserved for one per binding so it is never regrown (a move would
// leave short texts behind in the old storage).
class SecretMap {
public:
    SecretMap(const SecretMap&) = delete;
    SecretMap& operator=(const SecretMap&) = delete;
    explicit SecretMap(std::size_t bindingCount) { values_.reserve(bindingCount); }
    ~SecretMap() {
        for (auto& [name, secret] : secrets_) secureWipe(secret);
        for (auto& secret : values_) secureWipe(secret);
    }
    void store(const std::string& name, const std::string& secret) {
        auto [entry, added] = secrets_.try_emplace(name);
        if (!added) secureWipe(entry->second);
        entry->second = secret;
        values_.push_back(secret);
    }
    const std::string& at(const std::string& name) const { return secrets_.at(name); }
    const std::vector<std::string>& values() const { return values_; }

private:
    std::map<std::string, std::string> secrets_;
    std::vector<std::string> values_;
};

// A plain environment name: what every shell and getenv caller can use; "=", NUL or an empty name
// would make the environment block mean something else.
bool isEnvironmentName(const std::string& name) {
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
    for (char c : name) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_') || static_cast<unsigned char>(c) > 0x7f) {
            return false;
        }
    }
    return true;
}

bool isBundleListOfObjects(const Json& value) {
    if (!value.is_array() || value.empty()) return false;
    for (const auto& entry : value) {
        if (!entry.is_object()) return false;
    }
    return true;
}

// A NUL ends a text where the kernel reads it (an argument, a path), so a signed text holding one
// would run as its prefix: another command than the one signed.
bool holdsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

bool isListOfTexts(const Json& value) {
    if (!value.is_array() || value.empty()) return false;
    for (const auto& entry : value) {
        if (!entry.is_string() || holdsNul(entry.get_ref<const std::string&>())) return false;
    }
    return true;
}

// Output kept up to the bound may end inside a UTF-8 sequence: that partial character is dropped,
// so the cut alone never turns good output into "". A view of the kept bytes: no copy is made.
std::string_view decodedOutput(const SecretBytes& bytes, bool cut) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (cut) {
        std::size_t lead = text.size();
        for (std::size_t back = 0; back < 4 && lead > 0; ++back) {
            unsigned char c = static_cast<unsigned char>(text[lead - 1]);
            if ((c & 0xC0) != 0x80) {
                std::size_t need = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
                if (text.size() - (lead - 1) < need) text = text.substr(0, lead - 1);
                break;
            }
            --lead;
        }
    }
    if (!text::isValidUtf8(text)) return {};
    return text;
}

// The command descriptor: a simple command, its argv and the identity of its executable.
const Json& checkedCommandDescriptor(const Json& payload) {
    if (!payload.contains("env_bindings") || !isBundleListOfObjects(payload["env_bindings"])) refuseBundle(CorvaneExactUseError::deliveryRefused);
    if (!payload.contains("command_descriptor") || !payload["command_descriptor"].is_object()) {
        refuseBundle(CorvaneExactUseError::deliveryRefused);
    }
    const Json& descriptor = payload["command_descriptor"];
    if (!descriptor.contains("is_simple") || descriptor["is_simple"] != Json(true)) refuseBundle(CorvaneExactUseError::deliveryRefused);
    if (!descriptor.contains("argv") || !isListOfTexts(descriptor["argv"])) {
        refuseBundle(CorvaneExactUseError::deliveryRefused, "the command's arguments are not a list of texts without NUL");
    }
    if (!descriptor.contains("executable_identity") || !descriptor["executable_identity"].is_object()) {
        refuseBundle(CorvaneExactUseError::deliveryRefused);
    }
    // The directory the command starts in is part of the command as signed.
    if (holdsNul(textField(payload, "working_directory"))) {
        refuseBundle(CorvaneExactUseError::deliveryRefused, "the working directory holds a NUL");
    }
    return descriptor;
}

// The executable, identified once through the descriptor that will run, so the file checked is the
// file started whatever happens to the path meanwhile.
process::OpenedExecutable identifiedExecutable(const std::string& resolved, const Json& identity) {
    process::OpenedExecutable executable;
    try {
        executable = process::openExecutable(resolved);
    } catch (const CorvaneError&) {
        refuseBundle(CorvaneExactUseError::executableIdentityMismatch, "the command's executable cannot be opened");
    }
    std::optional<std::int64_t> device = useInt(identity, "device");
    std::optional<std::int64_t> inode = useInt(identity, "inode");
    if (textField(identity, "realpath") != resolved || !device ||
        *device != static_cast<std::int64_t>(executable.status.st_dev) || !inode ||
        *inode != static_cast<std::int64_t>(executable.status.st_ino)) {
        refuseBundle(CorvaneExactUseError::executableIdentityMismatch, "the command's executable is not the one the request names");
    }
    return executable;
}

// Every binding and its package, all checked before any is opened: a bad one refuses the job
// before the grant is spent.
std::vector<CollectedBinding> collectedBindings(const Json& envBindings) {
    std::vector<CollectedBinding> bindings;
    std::set<std::string> names;
    for (const auto& binding : envBindings) {
        const std::string name = textField(binding, "binding_name");
        if (!names.insert(name).second) refuseBundle(CorvaneExactUseError::runBindingRefused, "two bindings are named " + name);
        if (!binding.contains("authorized_open_request") || !binding["authorized_open_request"].is_object()) {
            refuseBundle(CorvaneExactUseError::runBindingRefused, "the binding " + name + " has no authorized open request");
        }
        const std::string variable = textField(binding, "env_var");
        if (!isEnvironmentName(variable)) {
            refuseBundle(CorvaneExactUseError::runBindingRefused,
                   "the environment variable name of the binding " + name + " is not a plain name (letters, digits, _)");
        }
        // The job's marker is set after the bindings and would silently take this variable's place:
        // the command would run without the secret it was given for.
        if (variable == process::kJobMarkerVariable) {
            refuseBundle(CorvaneExactUseError::runBindingRefused,
                   "the environment variable of the binding " + name + " is " + variable +
                       ", which names the job to the actuator");
        }
        bindings.push_back({name, variable, useVerifyPackage(binding["authorized_open_request"])});
    }
    return bindings;
}

void openSecrets(const std::vector<CollectedBinding>& bindings, SecretMap& secrets) {
    for (const auto& binding : bindings) {
        SecretText secret = useOpenedSecret(binding.package);
        // A NUL would end the variable early: the command would get a different value.
        if (secret.text().find('\0') != std::string::npos) refuseBundle(CorvaneExactUseError::runBindingRefused);
        secrets.store(binding.name, secret.text());
    }
}

// Calls `visit` with the name and the value of each of the actuator's own variables the command
// inherits: one walk, so that the environment's bounds and the environment itself take the same
// entries.
template <typename Visit>
void forEachInheritedVariable(Visit visit) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const char* separator = std::strchr(*entry, '=');
        if (separator == nullptr || separator == *entry) continue;
        visit(std::string(*entry, static_cast<std::size_t>(separator - *entry)), std::string_view(separator + 1));
    }
}

// The actuator's own environment with each binding's variable set to its secret.
void fillCommandEnvironment(const std::vector<CollectedBinding>& bindings, const SecretMap& secrets,
                            const std::string& jobID, process::ChildEnvironment& environment) {
    forEachInheritedVariable([&](const std::string& name, std::string_view value) { environment.set(name, value); });
    for (const auto& binding : bindings) environment.set(binding.variable, secrets.at(binding.name));
    // Named last, so no binding hides it: what the command leaves behind a killed actuator carries
    // its job's name, and the next start ends it (leftover_job_processes.hpp).
    environment.set(std::string(process::kJobMarkerVariable), jobID);
}

// The sizes of the command's environment entries as fillCommandEnvironment will make them, each
// binding's at the most its secret can hold: known before the grant is spent, so that an
// environment no exec could carry refuses the job with the grant whole.
std::vector<std::size_t> commandEnvironmentBounds(const std::vector<CollectedBinding>& bindings,
                                                  const std::string& jobID) {
    std::map<std::string, std::size_t> entries;
    forEachInheritedVariable([&](const std::string& name, std::string_view value) {
        entries[name] = name.size() + 1 + value.size() + 1;
    });
    for (const auto& binding : bindings) {
        entries[binding.variable] = binding.variable.size() + 1 + useOpenedValueBound(binding.package) + 1;
    }
    entries[std::string(process::kJobMarkerVariable)] = process::kJobMarkerVariable.size() + 1 + jobID.size() + 1;
    std::vector<std::size_t> sizes;
    for (const auto& [name, bytes] : entries) sizes.push_back(bytes);
    return sizes;
}

// The command as it will run; its environment is added once the secrets are open.
process::ChildRequest commandRequest(const process::OpenedExecutable& executable, const std::string& resolved,
                                     const std::vector<std::string>& argv, const std::string& workingDirectory) {
    const UseExecutionLimits limits = useExecutionLimits();
    process::ChildRequest request;
    request.program = executable.fd.get();
    request.arguments = argv;
    request.arguments[0] = resolved;
    request.workingDirectory = workingDirectory;
    request.deadline = limits.runBundleTimeLimit;
    request.terminationGrace = limits.terminationGrace;
    request.lingeringGrace = limits.lingeringGrace;
    request.outputLimit = kRunBundleOutputKeptBytes;
    request.errorLimit = kRunBundleOutputKeptBytes;
    return request;
}

// Both output streams with every secret of the job redacted; the kept bytes are wiped here.
Json redactedCommandOutput(process::ChildOutcome& outcome, const SecretMap& secrets) {
    UseKeyWipe outputWipe(outcome.output, kUseCommandOutputRole);
    UseKeyWipe errorOutputWipe(outcome.errorOutput, kUseCommandOutputRole);
    const std::vector<std::string>& redacted = secrets.values();
    auto redactedStream = [&](const SecretBytes& kept, bool cut) {
        return useRedact(decodedOutput(kept, cut), redacted, cut ? text::TextEnd::cut : text::TextEnd::whole);
    };
    return Json{{"stdout", redactedStream(outcome.output, outcome.outputExceeded)},
                {"stderr", redactedStream(outcome.errorOutput, outcome.errorOutputExceeded)},
                {"secret_returned", false}};
}

}  // namespace

ExactUseExecutionReply useExecuteRunBundle(const Json& payload, const std::string& jobID, const Json& proof,
                                           UsePreparationReading& preparation,
                                           const std::function<void()>& beforeCommandStarts) {
    // Everything up to the spend refuses a job that never ran, and the agent is told why.
    std::optional<process::OpenedExecutable> executable;
    std::vector<CollectedBinding> bindings;
    std::optional<process::ChildRequest> request;
    std::optional<process::StartedChild> command;
    try {
        const Json& descriptor = checkedCommandDescriptor(payload);
        const std::vector<std::string> argv = descriptor["argv"].get<std::vector<std::string>>();
        // Made absolute against the actuator's working directory, every link resolved.
        const std::string resolved = resolvedFilePath(argv[0]);
        executable.emplace(identifiedExecutable(resolved, descriptor["executable_identity"]));
        // A file this user may not execute (no permission, a noexec mount) would fail at its exec,
        // after the grant is spent: refused now, with the exec's own error.
        if (::faccessat(executable->fd.get(), "", X_OK, AT_EMPTY_PATH | AT_EACCESS) != 0) {
            throw CorvaneError(process::kChildProcessErrorDomain, errno, std::strerror(errno));
        }
        bindings = collectedBindings(payload["env_bindings"]);
        // A directory that is not there (or not open to this user) fails the keeper's start below
        // in words about the keeper; named here, the agent learns which directory it was.
        const std::string directory = textField(payload, "working_directory");
        if (!directory.empty() && ::access(directory.c_str(), X_OK) != 0) {
            const int error = errno;
            const CorvaneError cause(process::kChildProcessErrorDomain, error,
                                     "the working directory " + directory + " cannot be entered: " + std::strerror(error));
            const bool missing = error == ENOENT || error == ENOTDIR;
            throw ExactUseJobNotRun(cause, notRunReason(cause),
                                    std::string(missing ? "working_directory_missing" : "working_directory_not_enterable") +
                                        " directory=" + directory);
        }
        // The command's keeper and its process start before the grant is spent, and what the exec
        // would refuse is checked: a host where no keeper can start (no executable memory files), a
        // process limit reached, the working directory gone, a file that is neither an ELF image
        // nor a script, an environment no exec could carry fail the job with the grant whole.
        request.emplace(commandRequest(*executable, resolved, argv, directory));
        process::checkExecFits(request->program, request->arguments, commandEnvironmentBounds(bindings, jobID));
        command.emplace(process::startChild(*request));
    } catch (const ExactUseJobNotRun&) {
        throw;
    } catch (const CorvaneError& error) {
        throw ExactUseJobNotRun(error, notRunReason(error), notRunLogReason(error));
    }

    useConsumePendingGrant(requesterExactUseGrantLedger(), proof);
    SecretMap secrets(bindings.size());
    openSecrets(bindings, secrets);
    process::ChildEnvironment environment;
    fillCommandEnvironment(bindings, secrets, jobID, environment);
    request->environment = &environment.entries();

    preparation.reset();
    if (beforeCommandStarts) beforeCommandStarts();
    process::ChildOutcome outcome = command->run();
    if (outcome.ending == process::ChildOutcome::Ending::timedOut) refuseBundle(CorvaneExactUseError::runBundleTimedOut);
    const int exitCode = outcome.ending == process::ChildOutcome::Ending::exited ? outcome.exitStatus
                                                                                   : kSignalExitCodeBase + outcome.signal;
    Json output = redactedCommandOutput(outcome, secrets);
    ExactUseExecutionReply reply;
    reply.exitCode = exitCode;
    reply.details = Json{{"delivery_action", "run_bundle"},
                         {"binding_count", static_cast<std::int64_t>(payload["env_bindings"].size())},
                         {"exit_code", *reply.exitCode},
                         {"command_output", output}};
    return reply;
}

}  // namespace corvane
