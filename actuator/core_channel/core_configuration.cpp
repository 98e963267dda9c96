#include "actuator/core_channel/core_configuration.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "actuator/core_channel/core_url.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "common/requester_runtime_error.hpp"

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

// The whole file; a configuration file is small, so anything above the machine-metadata cap is
// refused as unreadable rather than read into memory.
std::string readConfigurationFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) throw fileReadError(errno);
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        throw fileReadError(EINVAL);
    }
    std::string content;
    while (true) {
        char buffer[16384];
        ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            const int error = errno;
            ::close(fd);
            throw fileReadError(error);
        }
        if (count == 0) break;
        content.append(buffer, static_cast<std::size_t>(count));
        if (content.size() > kMachineMetadataMaximumBytes) {
            ::close(fd);
            throw fileReadError(EFBIG);
        }
    }
    ::close(fd);
    return content;
}

CorvaneError notBound() { return requesterRuntimeError(RequesterRuntimeErrorCode::configurationInvalid); }

std::string_view withoutSlashesAround(std::string_view text) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

}  // namespace

RequesterRuntimeCoreConfiguration requesterRuntimeCoreConfiguration(const std::string& configPath,
                                                                    const Json& lifecycle) {
    const std::string content = readConfigurationFile(normalizedConfigPath(configPath));
    const Json file = readJSONOrThrow(content);
    if (!file.is_object()) throw notBound();

    const Json& baseURL = memberOrNull(file, "base_url");
    if (!baseURL.is_string()) throw notBound();
    const std::string base = baseURL.get<std::string>();
    std::optional<CoreURLParts> parts = parsedCoreURL(base);
    if (!parts || !coreURLSchemeAllowed(*parts)) throw notBound();

    const Json& seeded = memberOrNull(file, "seeded_machine_id");
    if (!seeded.is_string() || seeded.get<std::string>().empty()) throw notBound();
    if (seeded.get<std::string>() != textField(lifecycle, "seeded_machine_id")) throw notBound();

    if (withoutSlashesAround(base) != withoutSlashesAround(textField(lifecycle, "core_base_url"))) throw notBound();

    const Json& tenant = memberOrNull(file, "hosted_tenant_id");
    if (trimText(tenant) != textField(lifecycle, "tenant_id")) throw notBound();

    RequesterRuntimeCoreConfiguration configuration{base, seeded.get<std::string>(), {}};
    if (tenant.is_string() && !tenant.get<std::string>().empty()) {
        configuration.tenantHeaders.emplace(kTenantHeader, tenant.get<std::string>());
    }
    return configuration;
}

}  // namespace corvane
