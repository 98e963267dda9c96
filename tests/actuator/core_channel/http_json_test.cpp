#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "actuator/core_channel/core_configuration.hpp"
#include "actuator/core_channel/http_json.hpp"
#include "tests/support/development_core.hpp"
#include "tests/support/remembered_digests.hpp"
#include "tests/support/shared_mapping_writer.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/thrown_error.hpp"

namespace corvane {
namespace {

using testing::thrownCorvaneError;
using testing::thrownError;

class HTTPJSONAgainstCore : public ::testing::Test {
protected:
    ~HTTPJSONAgainstCore() override { setRequesterRuntimeTransferLimitForTesting(std::nullopt); }

    Json get(const std::string& path, const HTTPHeaders& headers = {}) {
        return requesterRuntimeHTTPJSON(core.url(), "GET", path, Json::object(), std::nullopt, headers);
    }
    Json lastReceived() { return core.journal().back(); }

    testing::DevelopmentCore core;
};

TEST_F(HTTPJSONAgainstCore, StartsAsADevelopmentCore) {
    EXPECT_NE(core.banner().find("holds no real secrets"), std::string::npos);
    EXPECT_TRUE(core.url().starts_with("http://127.0.0.1:"));
}

TEST_F(HTTPJSONAgainstCore, ReplyMapping) {
    struct Case {
        const char* name;
        Json script;
        std::string error;
        std::string description;
    } cases[] = {
        {"200 object", {{"status", 200}, {"body", {{"ok", true}}}}, "", ""},
        {"404 with error", {{"status", 404}, {"body", {{"error", " no such item "}}}}, "CorvaneRequesterRuntime#404", " no such item "},
        {"401 blank error", {{"status", 401}, {"body", {{"error", " \n"}}}}, "CorvaneRequesterRuntime#401", ""},
        {"401 error not text", {{"status", 401}, {"body", {{"error", 7}}}}, "CorvaneRequesterRuntime#401", ""},
        {"401 not JSON", {{"status", 401}, {"raw", "denied"}}, "CorvaneRequesterRuntime#401", ""},
        {"503 with error", {{"status", 503}, {"body", {{"error", "down"}}}}, "CorvaneRequesterRuntime#503", ""},
        // The core took the request, and what it answered cannot be read: an answer lost.
        {"200 empty", {{"status", 200}, {"raw", ""}}, "CorvaneRequesterRuntime#70", ""},
        {"200 array", {{"status", 200}, {"body", Json::array({1})}}, "CorvaneRequesterRuntime#70", ""},
        {"200 not JSON", {{"status", 200}, {"raw", "<html>"}}, "CorvaneRequesterRuntime#70", ""},
        {"302 not followed", {{"status", 302}, {"location", "http://127.0.0.1:1/elsewhere"}, {"body", {{"ok", true}}}},
         "CorvaneRequesterRuntime#302", ""},
        {"oversized body", {{"status", 200}, {"raw", "{}"}, {"pad_to_bytes", 16 * 1024 * 1024 + 1}},
         "CorvaneRequesterRuntime#70", ""},
        {"16 MiB body", {{"status", 200}, {"raw", "{}"}, {"pad_to_bytes", 16 * 1024 * 1024}}, "", ""},
        // On the connection the cases before used: sent once, and its loss reported as an answer
        // lost (the core may have taken the request), not as a request that never left.
        {"dropped connection", {{"drop", true}}, "CorvaneRequesterRuntime#70", ""},
        {"past the transfer limit", {{"status", 200}, {"body", Json::object()}, {"delay_ms", 3000}},
         "CorvaneRequesterRuntime#70", ""},
    };
    for (Case& c : cases) {
        c.script["path"] = "/v1/mapped";
        core.script(c.script);
        // Only the delayed answer meets a shortened limit, ten times shorter than its delay.
        setRequesterRuntimeTransferLimitForTesting(c.script.contains("delay_ms") ? std::optional<std::int64_t>(300)
                                                                                 : std::nullopt);
        std::string description;
        std::string thrown = thrownError([&] {
            try {
                get("/v1/mapped");
            } catch (const CorvaneError& error) {
                description = error.description();
                throw;
            }
        });
        EXPECT_EQ(thrown, c.error) << c.name;
        if (c.error.starts_with("CorvaneRequesterRuntime")) {
            EXPECT_EQ(description, c.description) << c.name;
        }
    }
}

// An exchange under a deadline gets what is left of it: cut off when the time runs out once the
// request went out (its answer lost), and never sent once nothing is left.
TEST_F(HTTPJSONAgainstCore, AnExchangeDeadlineCutsTheTransferAndSendsNothingOnceItPassed) {
    core.script({{"path", "/v1/held"}, {"status", 200}, {"body", Json::object()}, {"delay_ms", 3000}});
    {
        RequesterCoreExchangeDeadline deadline(300);
        EXPECT_EQ(thrownError([&] { get("/v1/held"); }), "CorvaneRequesterRuntime#70");
    }
    const std::size_t received = core.journal().size();
    {
        RequesterCoreExchangeDeadline passed(0);
        EXPECT_EQ(thrownError([&] { get("/v1/never"); }), "CorvaneRequesterRuntime#62");
    }
    EXPECT_EQ(core.journal().size(), received);
}

TEST_F(HTTPJSONAgainstCore, DescriptionsPassedOnOnlyFor4xxAndNeverWithOurCredentials) {
    core.script({{"path", "/v1/d"}, {"status", 403}, {"body", {{"error", "not for you"}}}});
    EXPECT_EQ(thrownCorvaneError([&] { get("/v1/d"); }).description(), "not for you");
    core.script({{"path", "/v1/d"}, {"status", 400}, {"body", {{"error", "bad token secret-token-1"}}}});
    const CorvaneError echoed = thrownCorvaneError([&] { get("/v1/d", {{"Authorization", "Bearer secret-token-1"}}); });
    EXPECT_EQ(echoed.code(), 400);
    EXPECT_EQ(echoed.description(), "");
    core.script({{"path", "/v1/d"}, {"status", 500}, {"body", {{"error", "internal"}}}});
    EXPECT_EQ(thrownCorvaneError([&] { get("/v1/d"); }).description(), "");
}

TEST_F(HTTPJSONAgainstCore, RequestOnTheWire) {
    core.script({{"path", "/prefix/v1/items"}, {"status", 200}, {"body", Json::object()}});
    requesterRuntimeHTTPJSON(core.url() + "/prefix/", "POST", "/v1/items", Json{{"b", "2"}, {"a", "x/y"}},
                             Json{{"z", "a/b"}, {"a", 1}}, {{"X-Extra", "1"}, {"Accept", "application/json"}});
    Json entry = lastReceived();
    EXPECT_EQ(entry["url"], "/prefix/v1/items?a=x%2Fy&b=2");
    EXPECT_EQ(entry["body_text"], R"({"a":1,"z":"a\/b"})");
    EXPECT_EQ(entry["headers"]["content-type"], "application/json");
    EXPECT_EQ(entry["headers"]["accept"], "application/json");
    EXPECT_EQ(entry["headers"]["x-extra"], "1");

    core.script({{"path", "/prefix/v1/items"}, {"status", 200}, {"body", Json::object()}});
    requesterRuntimeHTTPJSON(core.url() + "/prefix", "GET", "v1/items", Json::object(), std::nullopt, {});
    entry = lastReceived();
    EXPECT_EQ(entry["url"], "/prefix/v1/items?");  // an empty query is still a query
    EXPECT_FALSE(entry["headers"].contains("content-type"));
}

TEST_F(HTTPJSONAgainstCore, PathIsSentExactlyAsChecked) {
    struct Case {
        std::string path;
        std::string sent;
    } cases[] = {
        {"/v1/./a/../b", "/v1/./a/../b"},
        {"/v1/a b/100%/#x/?y", "/v1/a%20b/100%25/%23x/%3Fy"},
        {"/v1/é/ü", "/v1/%C3%A9/%C3%BC"},
        {"/v1/a:b@c;d=e", "/v1/a:b@c;d=e"},
    };
    for (const Case& c : cases) {
        thrownError([&] { get(c.path); });
        EXPECT_EQ(lastReceived()["raw_path"], c.sent) << c.path;
    }
}

TEST_F(HTTPJSONAgainstCore, ConnectionsAreReused) {
    thrownError([&] { get("/v1/one"); });
    thrownError([&] { get("/v1/two"); });
    const Json journal = core.journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0]["client_port"], journal[1]["client_port"]);
}

TEST_F(HTTPJSONAgainstCore, ARequestThatChangesSomethingIsSentOnceOnAFreshConnection) {
    for (const std::string method : {"POST", "PATCH", "DELETE"}) {
        const std::string path = "/v1/once-" + method;
        thrownError([&] { get("/v1/warm"); });
        const Json warm = lastReceived();
        // The core receives the request, then its connection dies before any answer; a second
        // sending would be answered.
        core.script({{"path", path}, {"drop", true}});
        core.script({{"path", path}, {"status", 200}, {"body", Json::object()}});
        EXPECT_EQ(thrownError([&] {
                      requesterRuntimeHTTPJSON(core.url(), method, path, Json::object(), Json::object(), {});
                  }),
                  "CorvaneRequesterRuntime#70")
            << method;
        const Json sent = lastReceived();
        EXPECT_EQ(sent["path"], path) << method << ": sent once";
        EXPECT_NE(sent["client_port"], warm["client_port"]) << method << ": not on the cached connection";
    }
}

// A GET may take something off the core (the next delivery job) or carry a one-time proof: when its
// cached connection dies after the core received it, it is not sent again on a fresh one.
TEST_F(HTTPJSONAgainstCore, AGETWhoseCachedConnectionDiesIsSentOnce) {
    const std::string path = "/v1/machine-seed/delivery-jobs/native-action/next";
    thrownError([&] { get("/v1/warm"); });
    const Json warm = lastReceived();
    core.script({{"path", path}, {"drop", true}});
    core.script({{"path", path}, {"status", 200}, {"body", {{"delivery_job", nullptr}}}});
    EXPECT_EQ(thrownError([&] { get(path); }), "CorvaneRequesterRuntime#70");
    const Json journal = core.journal();
    ASSERT_EQ(journal.size(), 2u) << journal;
    EXPECT_EQ(journal[1]["path"], path);
    EXPECT_EQ(journal[1]["client_port"], warm["client_port"]) << "on the cached connection";
    // The next request finds a connection of its own and its answer.
    EXPECT_EQ(get(path), (Json{{"delivery_job", nullptr}}));
}

TEST_F(HTTPJSONAgainstCore, HeaderValuesWithControlCharactersAreRefusedBeforeAnythingIsSent) {
    const std::string values[] = {"t\r\nX-Injected: 1", "t\nX-Injected: 1", "t\r", "t\r\n", std::string("t\0u", 3),
                                  "t\x7f", "t\tu", "\x1b[0m"};
    for (const std::string& value : values) {
        for (const char* name : {"Authorization", "X-Corvane-Tenant-ID"}) {
            EXPECT_EQ(thrownError([&] { get("/v1/h", {{name, value}}); }), "CorvaneRequesterRuntime#60") << name;
        }
    }
    EXPECT_TRUE(core.journal().empty());
    thrownError([&] { get("/v1/h", {{"X-Corvane-Tenant-ID", " tenant 1:/;=\"x\" "}}); });
    EXPECT_EQ(lastReceived()["headers"]["x-corvane-tenant-id"], "tenant 1:/;=\"x\"");
}

// The core over TLS under its throw-away CA, whose server certificate names 127.0.0.1 and
// localhost.
class HTTPJSONOverHTTPS : public ::testing::Test {
protected:
    ~HTTPJSONOverHTTPS() override { setRequesterRuntimeTrustAnchorForTesting(std::nullopt); }

    std::string get(const std::string& host) {
        const std::string url = core.url();
        const std::string base = "https://" + host + url.substr(url.rfind(':'));
        core.script({{"path", "/v1/tls"}, {"status", 200}, {"body", {{"ok", true}}}});
        return thrownError([&] { requesterRuntimeHTTPJSON(base, "GET", "/v1/tls", Json::object(), std::nullopt, {}); });
    }

    testing::DevelopmentCore core{true};
};

TEST_F(HTTPJSONOverHTTPS, OnlyACertificateOfTheTrustedAuthorityForTheHostNamed) {
    // The untrusted cases come first, while no verified connection could be reused.
    const testing::DevelopmentCore otherCore(true);
    setRequesterRuntimeTrustAnchorForTesting(otherCore.caPath());
    EXPECT_EQ(get("127.0.0.1"), "CorvaneRequesterRuntime#62") << "another authority";
    setRequesterRuntimeTrustAnchorForTesting(std::nullopt);
    EXPECT_EQ(get("127.0.0.1"), "CorvaneRequesterRuntime#62") << "the system's authorities";
    setRequesterRuntimeTrustAnchorForTesting(core.caPath());
    // libcurl resolves every name under "localhost" to loopback itself.
    EXPECT_EQ(get("core.localhost"), "CorvaneRequesterRuntime#62") << "a name the certificate does not hold";
    EXPECT_TRUE(core.journal().empty());

    EXPECT_EQ(get("127.0.0.1"), "");
    EXPECT_EQ(get("localhost"), "");
    EXPECT_EQ(core.journal().size(), 2u);
}

TEST(HTTPJSON, PlainHTTPOnlyToLoopbackAndNoCredentialsInTheURL) {
    for (const char* base : {"http://example.com", "http://127.0.0.2:1", "ftp://127.0.0.1", "not a url",
                             "https://user:pass@core.test", "https://"}) {
        EXPECT_EQ(thrownError([&] {
                      requesterRuntimeHTTPJSON(base, "GET", "/v1/x", Json::object(), std::nullopt, {});
                  }),
                  "CorvaneRequesterRuntime#60")
            << base;
    }
}

// The configuration file bound to the lifecycle record.
class ConfigurationBinding : public ::testing::Test {
protected:
    std::string bind(const Json& file) {
        testing::writeTextFile(path, file.is_string() ? file.get<std::string>() : file.dump());
        return thrownError([&] { bound = requesterRuntimeCoreConfiguration(path, lifecycle); });
    }

    testing::TemporaryDirectory directory;
    std::string path = directory.file("requester-actuator.json");
    Json lifecycle{{"seeded_machine_id", "seed-1"}, {"core_base_url", "https://core.test/"}, {"tenant_id", "tenant-1"}};
    RequesterRuntimeCoreConfiguration bound;
};

TEST_F(ConfigurationBinding, Table) {
    const Json good{{"base_url", "https://core.test"}, {"seeded_machine_id", "seed-1"}, {"hosted_tenant_id", "tenant-1"}};
    auto with = [&](const char* key, const Json& value) {
        Json file = good;
        if (value.is_null()) file.erase(key);
        else file[key] = value;
        return file;
    };
    const std::string refused = "CorvaneRequesterRuntime#65";
    struct Case {
        const char* name;
        Json file;
        std::string error;
    } cases[] = {
        {"bound", good, ""},
        {"trailing slash on the file's side", with("base_url", "https://core.test/"), ""},
        {"not an object", Json::array(), refused},
        {"not JSON", Json("{"), "CorvaneJSON#2"},
        {"base_url missing", with("base_url", nullptr), refused},
        {"base_url not text", with("base_url", 7), refused},
        {"base_url relative", with("base_url", "core.test"), refused},
        {"http to another host", with("base_url", "http://core.test"), refused},
        {"HTTPS in capitals", with("base_url", "HTTPS://core.test"), refused},
        {"another core", with("base_url", "https://core.test:443"), refused},
        {"seeded id missing", with("seeded_machine_id", nullptr), refused},
        {"seeded id empty", with("seeded_machine_id", ""), refused},
        {"seeded id with a leading space", with("seeded_machine_id", " seed-1"), refused},
        {"another seeded id", with("seeded_machine_id", "seed-2"), refused},
        {"tenant missing", with("hosted_tenant_id", nullptr), refused},
        {"tenant padded", with("hosted_tenant_id", " tenant-1 "), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(bind(c.file), c.error) << c.name;
}

TEST_F(ConfigurationBinding, LoopbackHTTPAndTheTenantHeader) {
    lifecycle["core_base_url"] = "http://localhost:8443";
    ASSERT_EQ(bind(Json{{"base_url", "http://localhost:8443/"}, {"seeded_machine_id", "seed-1"},
                        {"hosted_tenant_id", " tenant-1 "}}), "");
    EXPECT_EQ(bound.baseURL, "http://localhost:8443/");
    EXPECT_EQ(bound.tenantHeaders, (HTTPHeaders{{"X-Corvane-Tenant-ID", " tenant-1 "}}));
    lifecycle["tenant_id"] = "  ";
    ASSERT_EQ(bind(Json{{"base_url", "http://127.0.0.1:8443"}, {"seeded_machine_id", "seed-1"}}), "CorvaneRequesterRuntime#65");
    lifecycle["core_base_url"] = "http://127.0.0.1:8443";
    ASSERT_EQ(bind(Json{{"base_url", "http://127.0.0.1:8443"}, {"seeded_machine_id", "seed-1"}}), "");
    EXPECT_TRUE(bound.tenantHeaders.empty());
}

// The file is read at every request, so each change gets the verdict a first reading gives at the
// very next one, even once its version has long settled.
TEST_F(ConfigurationBinding, AChangedFileIsReadAfresh) {
    testing::RememberedDigests remembered;
    const Json good{{"base_url", "https://core.test"}, {"seeded_machine_id", "seed-1"}, {"hosted_tenant_id", "tenant-1"}};
    const std::string other = Json{{"base_url", "https://core.test"}, {"seeded_machine_id", "seed-2"},
                                   {"hosted_tenant_id", "tenant-1"}}.dump();
    ASSERT_EQ(other.size(), good.dump().size());
    auto overwrite = [&](int flags) {
        const int fd = ::open(path.c_str(), O_WRONLY | flags);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, other.data(), other.size()), static_cast<ssize_t>(other.size()));
        ::close(fd);
    };
    const std::string refused = "CorvaneRequesterRuntime#65";
    struct Change {
        const char* name;
        std::function<void()> make;
        std::string error;
    } changes[] = {
        {"rewritten in place, same size", [&] { overwrite(0); }, refused},
        {"replaced by rename", [&] {
             const std::string next = directory.file("next.json");
             testing::writeTextFile(next, other);
             ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0);
         }, refused},
        {"truncated and regrown", [&] { overwrite(O_TRUNC); }, refused},
        {"made unreadable", [&] { ASSERT_EQ(::chmod(path.c_str(), 0), 0); }, "NSCocoaErrorDomain#257"},
        {"rewritten with its modification time set back", [&] {
             struct stat before {};
             ASSERT_EQ(::stat(path.c_str(), &before), 0);
             overwrite(0);
             const struct timespec times[2] = {before.st_atim, before.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         }, refused},
    };
    for (const Change& change : changes) {
        ::unlink(path.c_str());
        ASSERT_EQ(bind(good), "") << change.name;
        testing::RememberedDigests::letSettle(path);
        auto again = [&] { return thrownError([&] { bound = requesterRuntimeCoreConfiguration(path, lifecycle); }); };
        ASSERT_EQ(again(), "") << change.name;
        const std::uint64_t readings = configurationFileReadingsForTesting();
        ASSERT_EQ(again(), "") << change.name;
        ASSERT_EQ(configurationFileReadingsForTesting(), readings + 1) << change.name << ": not read afresh";
        change.make();
        EXPECT_EQ(again(), change.error) << change.name;
        if (change.error == refused) {
            EXPECT_EQ(configurationFileReadingsForTesting(), readings + 2) << change.name;
        }
    }
}

// Another process of the user edits the file through a shared mapping whose page is already dirty:
// the bytes change, and device, inode, size and both times stay as they were. The next request
// still sees the edit.
TEST_F(ConfigurationBinding, AnEditThroughASharedMappingIsSeenAtTheNextRequest) {
    testing::RememberedDigests remembered;
    const Json good{{"base_url", "https://core.test"}, {"seeded_machine_id", "seed-1"}, {"hosted_tenant_id", "tenant-1"}};
    ASSERT_EQ(bind(good), "");
    testing::SharedMappingWriter writer(path);
    testing::RememberedDigests::letSettle(path);
    auto again = [&] { return thrownError([&] { bound = requesterRuntimeCoreConfiguration(path, lifecycle); }); };
    ASSERT_EQ(again(), "");
    ASSERT_EQ(again(), "");
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const std::string content = testing::readTextFile(path);
    const std::size_t seed = content.find("seed-1");
    ASSERT_NE(seed, std::string::npos);
    writer.write(seed, "seed-2");
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    ASSERT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    ASSERT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    ASSERT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(again(), "CorvaneRequesterRuntime#65");
}

TEST_F(ConfigurationBinding, MissingFileIsTheFileSystemsError) {
    EXPECT_EQ(thrownError([&] { requesterRuntimeCoreConfiguration(directory.file("absent.json"), lifecycle); }),
              "NSCocoaErrorDomain#260");
}

}  // namespace
}  // namespace corvane
