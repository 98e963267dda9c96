/*
 * Reads a process's executable path, parent and argument vector by pid, digests the arguments and
 * tests the names for corvane's own. The path is read first and handed to the argument read, whose
 * raw bytes go through one strict parser. A failed read is not reported as an error: the part
 * concerned stays an empty path, an empty list or an unset parent.
 */
#include "actuator/foundation/process_identity.hpp"

#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "platform/process/process_info.hpp"
#include "platform/text/unicode_text.hpp"

namespace corvane {

std::string processPath(std::int32_t pid) {
    if (pid <= 0) return "";
    return process::executablePath(pid);
}

ProcessSnapshot processSnapshot(std::int32_t pid) {
    ProcessSnapshot snapshot;
    snapshot.path = processPath(pid);
    // Without a stat the arguments are not read either, so a snapshot with no parent carries at
    // most a path.
    std::optional<process::ProcessStat> stat = pid > 0 ? process::readProcessStat(pid) : std::nullopt;
    if (!stat) return snapshot;
    snapshot.parentPid = static_cast<std::int32_t>(stat->parent);
    snapshot.arguments = processArgumentVector(pid, snapshot.path);
    return snapshot;
}

ProcessSnapshot processPathAndArguments(std::int32_t pid) {
    ProcessSnapshot snapshot;
    snapshot.path = processPath(pid);
    snapshot.arguments = processArgumentVector(pid, snapshot.path);
    return snapshot;
}

std::vector<std::string> processArgumentVector(std::int32_t pid, const std::string& executable) {
    if (pid <= 0) return {};
    std::optional<Bytes> area = process::readArgumentArea(pid, executable);
    if (!area || area->size() < 5 || area->size() > static_cast<std::size_t>(requesterRuntimeMaxFrameBytes)) return {};
    return parseProcessArgumentVector(*area);
}

std::vector<std::string> parseProcessArgumentVector(const Bytes& area) {
    if (area.size() < 5) return {};
    // The count is stored lowest byte first: 03 00 00 00 gives 3. A fourth byte of 0x80 or more
    // makes it negative, which the range check turns away.
    std::uint32_t rawCount = static_cast<std::uint32_t>(area[0]) | static_cast<std::uint32_t>(area[1]) << 8 |
                             static_cast<std::uint32_t>(area[2]) << 16 | static_cast<std::uint32_t>(area[3]) << 24;
    auto count = static_cast<std::int32_t>(rawCount);
    if (count < 1 || count > kMaximumArgumentCount) return {};
    // Skips the text after the count and the run of NULs behind it. For 02 00 00 00 "/a" 00 00 "x"
    // 00 "y" 00 the position goes from 4 to 6, then to 8, where "x" starts.
    std::size_t position = 4;
    while (position < area.size() && area[position] != 0) ++position;
    if (position >= area.size()) return {};
    ++position;
    while (position < area.size() && area[position] == 0) ++position;
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) {
        std::size_t start = position;
        while (position < area.size() && area[position] != 0) ++position;
        // An argument counts only with its closing NUL, so a count higher than the strings present
        // empties the result.
        if (position >= area.size()) return {};
        std::string argument(area.begin() + static_cast<std::ptrdiff_t>(start),
                             area.begin() + static_cast<std::ptrdiff_t>(position));
        if (!text::isValidUtf8(argument) || (i == 0 && argument.empty())) return {};
        arguments.push_back(std::move(argument));
        // Steps over exactly one NUL, so an empty argument after the first keeps its place in the
        // list.
        ++position;
    }
    return arguments;
}

std::string processArgumentDigest(const std::vector<std::string>& arguments) {
    std::string joined;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        // The separator keeps {"ab", "c"} and {"a", "bc"} from sharing a digest.
        if (i > 0) joined.push_back('\0');
        joined += arguments[i];
    }
    return sha256Hex(std::string_view(joined));
}

bool looksLikeCorvaneProcess(const std::string& path, const std::vector<std::string>& arguments) {
    if (executableBasename(path) == "corvane") return true;
    for (const std::string& argument : arguments) {
        if (executableBasename(argument) == "corvane") return true;
    }
    // Here a match may lie anywhere inside an argument, in any letter case, where the pass above
    // needs the whole last path component.
    for (const std::string& argument : arguments) {
        std::string lower = text::lowercased(argument);
        if (lower.find("corvane_requester.local_requester") != std::string::npos) return true;
        if (lower.find("brindell_core.local_requester") != std::string::npos) return true;
    }
    return false;
}

}  // namespace corvane
