#include "actuator/core_channel/core_configuration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>

#include "actuator/core_channel/core_url.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "common/requester_runtime_error.hpp"
#include "platform/files/regular_file.hpp"

namespace corvane {

namespace {

// The file system's errors as the platform reports a failed read: no such file, no permission,
// anything else.
inline constexpr const char* kFileErrorDomain = "NSCocoaErrorDomain";
inline constexpr std::int64_t kFileReadNoSuchFile = 260;
inline constexpr std::int64_t kFileReadNoPermission = 257;
inline constexpr std::int64_t kFileReadUnknown = 256;

CorvaneError fileReadError(int error) {
    if (error == ENOENT || error == ENOTDIR) return CorvaneError(kFileErrorDomain, kFileReadNoSuchFile);
    if (error == EACCES || error == EPERM) return CorvaneError(kFileErrorDomain, kFileReadNoPermission);
    return CorvaneError(kFileErrorDomain, kFileReadUnknown);
}

// A configuration file's own facts, before any comparison with the lifecycle record.
struct ConfigurationFileFacts {
    std::string baseURL;
    std::string seededMachineId;
    Json tenant;  // hosted_tenant_id exactly as written, any type, null when absent
};

#ifdef CORVANE_TESTING
std::atomic<std::uint64_t> configurationFileReadings{0};
#endif

CorvaneError notBound() { return requesterRuntimeError(RequesterRuntimeErrorCode::configurationInvalid); }

// The whole file; a configuration file is small, so anything above the machine-metadata cap is
// refused as unreadable rather than read into memory.
std::string readConfigurationFile(int fd) {
#ifdef CORVANE_TESTING
    configurationFileReadings.fetch_add(1, std::memory_order_relaxed);
#endif
    std::string content;
    while (true) {
        char buffer[16384];
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) throw fileReadError(errno);
        if (count == 0) break;
        content.append(buffer, static_cast<std::size_t>(count));
        if (content.size() > kMachineMetadataMaximumBytes) throw fileReadError(EFBIG);
    }
    return content;
}

// What the file says of itself, checked as every reading checks it; throws as the reading does.
ConfigurationFileFacts parsedConfigurationFile(const std::string& content) {
    const Json file = readJSONOrThrow(content);
    if (!file.is_object()) throw notBound();

    const Json& baseURL = memberOrNull(file, "base_url");
    if (!baseURL.is_string()) throw notBound();
    std::string base = baseURL.get<std::string>();
    std::optional<CoreURLParts> parts = parsedCoreURL(base);
    if (!parts || !coreURLSchemeAllowed(*parts)) throw notBound();

    const Json& seeded = memberOrNull(file, "seeded_machine_id");
    if (!seeded.is_string() || seeded.get<std::string>().empty()) throw notBound();
    return ConfigurationFileFacts{std::move(base), seeded.get<std::string>(), memberOrNull(file, "hosted_tenant_id")};
}

// The file at `path`, read and parsed afresh on every call. Nothing is kept by the file's version:
// a write through a shared mapping changes the bytes of a small file like this one and leaves its
// version as it was, and an edit is to take effect at the very next request.
ConfigurationFileFacts configurationFileFacts(const std::string& path) {
    files::FileNotOpened why;
    const std::optional<files::OpenedRegularFile> file =
        files::openRegularFile(AT_FDCWD, path, files::FinalLink::followed, &why);
    if (!file) throw fileReadError(why.error != 0 ? why.error : EINVAL);
    return parsedConfigurationFile(readConfigurationFile(file->fd.get()));
}

}  // namespace

RequesterRuntimeCoreConfiguration requesterRuntimeCoreConfiguration(const std::string& configPath,
                                                                    const Json& lifecycle) {
    ConfigurationFileFacts file = configurationFileFacts(configPathToOpen(configPath));
    if (file.seededMachineId != textField(lifecycle, "seeded_machine_id")) throw notBound();
    if (withoutSlashesAround(file.baseURL) != withoutSlashesAround(textField(lifecycle, "core_base_url"))) {
        throw notBound();
    }
    if (trimText(file.tenant) != textField(lifecycle, "tenant_id")) throw notBound();

    RequesterRuntimeCoreConfiguration configuration{std::move(file.baseURL), std::move(file.seededMachineId), {}};
    if (file.tenant.is_string() && !file.tenant.get<std::string>().empty()) {
        configuration.tenantHeaders.emplace(kTenantHeader, file.tenant.get<std::string>());
    }
    return configuration;
}

#ifdef CORVANE_TESTING
std::uint64_t configurationFileReadingsForTesting() {
    return configurationFileReadings.load(std::memory_order_relaxed);
}
#endif

}  // namespace corvane
