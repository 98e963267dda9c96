#include "actuator/core_channel/http_json.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include "actuator/core_channel/canonical_query.hpp"
#include "actuator/core_channel/core_url.hpp"
#include "actuator/core_channel/http_json_reply.hpp"
#include "actuator/foundation/process_constants.hpp"
#include "actuator/foundation/record_utilities.hpp"
#include "common/requester_runtime_error.hpp"
#include "platform/clock/clock.hpp"

namespace corvane {

namespace {

#ifdef CORVANE_TESTING
std::mutex gTestingMutex;
std::optional<std::int64_t> gTransferLimitForTesting;
std::optional<std::string> gTrustAnchorForTesting;
#endif

std::int64_t transferLimitMillis() {
#ifdef CORVANE_TESTING
    std::lock_guard lock(gTestingMutex);
    if (gTransferLimitForTesting) return *gTransferLimitForTesting;
#endif
    return kRequesterRuntimeTransferLimitMillis;
}

std::optional<std::string> trustAnchor() {
#ifdef CORVANE_TESTING
    std::lock_guard lock(gTestingMutex);
    return gTrustAnchorForTesting;
#else
    return std::nullopt;
#endif
}

// The process-wide connection cache: one libcurl share of connections, DNS answers and TLS
// sessions, with one lock per kind of data it shares.
class SharedConnections {
public:
    SharedConnections() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        share_ = curl_share_init();
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedConnections::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedConnections::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    SharedConnections(const SharedConnections&) = delete;
    SharedConnections& operator=(const SharedConnections&) = delete;

    CURLSH* handle() const { return share_; }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<SharedConnections*>(self)->mutexFor(data).lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<SharedConnections*>(self)->mutexFor(data).unlock();
    }
    std::mutex& mutexFor(curl_lock_data data) {
        const auto index = static_cast<std::size_t>(data);
        return mutexes_[index < mutexes_.size() ? index : 0];
    }

    CURLSH* share_ = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

// Lives for the whole process: connections outlive every call.
SharedConnections& sharedConnections() {
    static auto* connections = new SharedConnections();
    return *connections;
}

CorvaneError httpRuntimeError(RequesterRuntimeErrorCode code) { return requesterRuntimeError(code); }

// The deadline of the innermost RequesterCoreExchangeDeadline of this thread (steady nanoseconds).
thread_local std::int64_t tExchangeDeadline = kNoDeadline;

// This exchange's transfer limit: the client's own, or less where the thread's deadline is nearer;
// none (0) when the deadline has passed.
std::int64_t exchangeLimitMillis() {
    const std::int64_t limit = transferLimitMillis();
    if (tExchangeDeadline == kNoDeadline) return limit;
    const std::int64_t left = (tExchangeDeadline - currentClock().steadyNanoseconds()) / 1'000'000;
    if (left <= 0) return 0;
    return std::min(limit, left);
}

struct ReplyBuffer {
    std::string bytes;
    bool overflowed = false;
};

std::size_t collectReply(char* data, std::size_t size, std::size_t count, void* userData) {
    auto* reply = static_cast<ReplyBuffer*>(userData);
    const std::size_t length = size * count;
    if (reply->bytes.size() + length > kRequesterRuntimeMaximumReplyBytes) {
        reply->overflowed = true;
        return 0;  // ends the transfer with a write error
    }
    reply->bytes.append(data, length);
    return length;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// The credentials of a request: the bearer token and the request proof. A core error text that
// echoes one of them is not passed on.
std::vector<std::string> credentialsIn(const HTTPHeaders& headers) {
    std::vector<std::string> credentials;
    for (const auto& [name, value] : headers) {
        if (equalsIgnoringCase(name, "Authorization")) {
            const std::string_view bearer = "Bearer ";
            credentials.push_back(value.starts_with(bearer) ? value.substr(bearer.size()) : value);
        } else if (equalsIgnoringCase(name, nativeMachineProofHeader)) {
            credentials.push_back(value);
        }
    }
    return credentials;
}

CorvaneError statusError(long status, const std::string& replyBytes, const HTTPHeaders& headers) {
    std::string description;
    if (status >= 400 && status <= 499 && !replyBytes.empty()) {
        std::optional<Json> reply = readJSON(replyBytes);
        if (reply && reply->is_object()) {
            const Json& error = memberOrNull(*reply, "error");
            if (error.is_string() && !trimText(error).empty()) description = error.get<std::string>();
        }
        for (const std::string& credential : credentialsIn(headers)) {
            if (!credential.empty() && description.find(credential) != std::string::npos) description.clear();
        }
    }
    return CorvaneError(kRequesterRuntimeErrorDomain, status, description);
}

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// This thread's transfer handle, reset to no options before each request: making and tearing down
// a handle for every request cost more than the exchange on a warm loopback connection. A reset
// keeps nothing a request set (the fresh-connection choice, the trust anchor, the headers and the
// body are all set again); the connections themselves live in the shared cache either way.
CURL* threadTransferHandle() {
    // The library is set up once, by the shared cache, before any handle is made.
    static_cast<void>(sharedConnections());
    thread_local EasyHandle handle(nullptr, &curl_easy_cleanup);
    if (!handle) {
        handle.reset(curl_easy_init());
    } else {
        curl_easy_reset(handle.get());
    }
    return handle.get();
}

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// A header value goes into a header line as it is: a control character (a line break above all)
// would end the line and start headers nobody set.
bool headerValueAllowed(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

// libcurl sends a request once more on a fresh connection when a reused one turns out dead before
// any answer. No request to the core may go twice: the core may have received and acted on the
// first (a next-job GET takes the job off its queue), and a relayed request's one-time proof is
// refused the second time. A request that changes something takes a fresh connection, on which
// libcurl never sends twice; a GET or HEAD keeps the cached connection (an idle poller's one
// request a second costs no new connection), and the second sending is stopped before it leaves
// (refuseASecondSending): its failure is reported, as a failure on a fresh connection is.
bool mayTravelOnAReusedConnection(const std::string& method) { return method == "GET" || method == "HEAD"; }

// Called by libcurl just before each sending of the request, once a connection is ready: the first
// goes, a second (the resending above) ends the transfer with an error.
int refuseASecondSending(void* sent, char*, char*, int, int) {
    bool& alreadySent = *static_cast<bool*>(sent);
    if (alreadySent) return CURL_PREREQFUNC_ABORT;
    alreadySent = true;
    return CURL_PREREQFUNC_OK;
}

void appendHeader(HeaderList& list, const std::string& line) {
    curl_slist* extended = curl_slist_append(list.get(), line.c_str());
    if (extended == nullptr) throw httpRuntimeError(RequesterRuntimeErrorCode::transportFailed);
    static_cast<void>(list.release());
    list.reset(extended);
}

// The caller's headers over the defaults, each value checked before it goes into a line.
HeaderList requestHeaderList(const HTTPHeaders& headers, bool hasBody) {
    HeaderList headerList(nullptr, &curl_slist_free_all);
    HTTPHeaders merged{{"Accept", "application/json"}};
    for (const auto& [name, value] : headers) {
        std::erase_if(merged, [&](const auto& entry) { return equalsIgnoringCase(entry.first, name); });
        merged[name] = value;
    }
    for (const auto& [name, value] : merged) {
        if (!headerValueAllowed(value)) throw httpRuntimeError(RequesterRuntimeErrorCode::requestURLInvalid);
        appendHeader(headerList, name + ": " + value);
    }
    if (hasBody) appendHeader(headerList, "Content-Type: application/json");
    // No "100-continue" round trip before a body.
    appendHeader(headerList, "Expect:");
    return headerList;
}

// Every option of one transfer, set again on the thread's handle: nothing of an earlier request
// carries over but the connection cache.
void setTransferOptions(CURL* handle, const std::string& url, const std::string& method,
                        const std::optional<std::string>& bodyText, const HeaderList& headerList, ReplyBuffer& reply,
                        bool& sent, std::int64_t limitMillis) {
    curl_easy_setopt(handle, CURLOPT_SHARE, sharedConnections().handle());
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limitMillis));
    // A proxy may carry https (the tunnel keeps the request sealed) but never loopback traffic.
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "127.0.0.1,localhost");
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::optional<std::string> anchor = trustAnchor();
    if (anchor) curl_easy_setopt(handle, CURLOPT_CAINFO, anchor->c_str());
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!mayTravelOnAReusedConnection(method)) curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, &refuseASecondSending);
    curl_easy_setopt(handle, CURLOPT_PREREQDATA, &sent);
    if (bodyText) {
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, bodyText->data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodyText->size()));
    } else if (method == "HEAD") {
        curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    }
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &collectReply);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply);
}

}  // namespace

Json requesterRuntimeHTTPJSON(const std::string& baseURL, const std::string& method, const std::string& path,
                              const Json& query, const std::optional<Json>& body, const HTTPHeaders& headers) {
    std::optional<CoreURLParts> base = parsedCoreURL(baseURL);
    // Credentials never travel in the clear off this machine, nor inside the URL itself.
    if (!base || !coreURLSchemeAllowed(*base) || base->hasUserInfo || base->host.empty()) {
        throw httpRuntimeError(RequesterRuntimeErrorCode::requestURLInvalid);
    }
    const std::string url = coreRequestURL(*base, path, canonicalQueryString(query));

    std::optional<std::string> bodyText;
    if (body) bodyText = sortedKeysJSONText(*body);
    const HeaderList headerList = requestHeaderList(headers, body.has_value());

    // No time left: the request is not sent at all (a limit of 0 would mean none to libcurl).
    const std::int64_t limitMillis = exchangeLimitMillis();
    if (limitMillis <= 0) throw httpRuntimeError(RequesterRuntimeErrorCode::transportFailed);
    CURL* handle = threadTransferHandle();
    if (handle == nullptr) throw httpRuntimeError(RequesterRuntimeErrorCode::transportFailed);
    ReplyBuffer reply;
    bool sent = false;
    setTransferOptions(handle, url, method, bodyText, headerList, reply, sent, limitMillis);

    const CURLcode result = curl_easy_perform(handle);
    // Once the request began to leave, its failure is no proof that the core did not take it: a
    // connection that died or an answer that came too late look the same from here.
    if (result != CURLE_OK) {
        throw httpRuntimeError(sent ? RequesterRuntimeErrorCode::answerLost : RequesterRuntimeErrorCode::transportFailed);
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);

    return requesterRuntimeHTTPReply(status, reply.bytes, headers);
}

Json requesterRuntimeHTTPReply(long status, const std::string& replyBytes, const HTTPHeaders& headers) {
    if (status < 200 || status > 299) throw statusError(status, replyBytes, headers);
    std::optional<Json> value = readJSON(replyBytes);
    if (!value || !value->is_object()) throw httpRuntimeError(RequesterRuntimeErrorCode::answerLost);
    return std::move(*value);
}

RequesterCoreExchangeDeadline::RequesterCoreExchangeDeadline(std::int64_t milliseconds)
    : previous_(tExchangeDeadline) {
    tExchangeDeadline = steadyDeadlineAfterMilliseconds(milliseconds);
}

RequesterCoreExchangeDeadline::~RequesterCoreExchangeDeadline() { tExchangeDeadline = previous_; }

#ifdef CORVANE_TESTING
void setRequesterRuntimeTransferLimitForTesting(std::optional<std::int64_t> milliseconds) {
    std::lock_guard lock(gTestingMutex);
    gTransferLimitForTesting = milliseconds;
}

void setRequesterRuntimeTrustAnchorForTesting(std::optional<std::string> caCertificatePath) {
    std::lock_guard lock(gTestingMutex);
    gTrustAnchorForTesting = std::move(caCertificatePath);
}
#endif

}  // namespace corvane
