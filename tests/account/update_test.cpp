/*
 * Runs check_for_update against a fake service and compares both of its outputs: the JSON handed
 * to the page and the lines written to stderr. The table test injects one answer at a time at the
 * updater path, so a row ties a service answer to an exact result. Fetch failures and unreadable
 * bodies collapse into the same "not available" object, and only stderr tells them apart. The
 * remaining tests cover what the request must not carry, an unreachable service, and the version
 * comparison and trimming called directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "tarn/account/commands.hpp"
#include "tarn/account/site.hpp"
#include "tarn/account/update.hpp"

namespace tarn::account::test {
namespace {

using UpdateTest = ServiceTest;

// Compared as dumped text, so member order and the explicit nulls count. The version is null here,
// whereas an offer that was read but is not newer still reports the version it named.
constexpr const char* kNotAvailable =
    R"({"available":false,"currentVersion":"0.2.25","version":null,"downloadUrl":null,"notes":null})";

TEST_F(UpdateTest, OfferTable) {
  struct Case {
    const char* what;
    // What the fake service returns for the updater path: a status with a body, or a malformed
    // reply.
    fake::Fault answer;
    std::string expected;
    std::string lines;  // exact, or a prefix when it ends in "…"
  };
  // Shorthand for a 200 with a literal body. The row above the size cap calls Fault::answer itself
  // because its body is built at run time; that body is valid JSON, so its length alone gets it
  // rejected.
  auto ok = [](const char* body) { return fake::Fault::answer(200, body); };
  // Versions are ranked against 0.2.25 by number, not as text: 0.2.9 is older because 9 < 25.
  // Leading lower-case v's are ignored for ranking but kept in the reported version, while V0.3.0
  // does not parse. 0.2.25-rc.1 ranks below 0.2.25, and 0.2.25+build.7 ranks above it, although
  // SemVer precedence ignores build metadata.
  const std::vector<Case> cases = {
      {"not configured", ok(R"({"configured":false,"version":"9.0.0"})"), kNotAvailable, ""},
      {"configured as text", ok(R"({"configured":"true","version":"9.0.0"})"), kNotAvailable, ""},
      {"configured as 1", ok(R"({"configured":1,"version":"9.0.0"})"), kNotAvailable, ""},
      {"newer, trimmed, v prefix",
       ok(R"({"configured":true,"version":" v0.3.0\u00a0","notes":""})"),
       R"({"available":true,"currentVersion":"0.2.25","version":"v0.3.0","downloadUrl":null,"notes":null})", ""},
      {"two v's", ok(R"({"configured":true,"version":"vv0.3.0"})"),
       R"({"available":true,"currentVersion":"0.2.25","version":"vv0.3.0","downloadUrl":null,"notes":null})", ""},
      {"equal", ok(R"({"configured":true,"version":"0.2.25","downloadUrl":"https://dl.example/x","notes":"n"})"),
       R"({"available":false,"currentVersion":"0.2.25","version":"0.2.25","downloadUrl":"https://dl.example/x","notes":"n"})",
       ""},
      {"older", ok(R"({"configured":true,"version":"0.2.9"})"),
       R"({"available":false,"currentVersion":"0.2.25","version":"0.2.9","downloadUrl":null,"notes":null})", ""},
      {"upper-case V", ok(R"({"configured":true,"version":"V0.3.0"})"),
       R"({"available":false,"currentVersion":"0.2.25","version":"V0.3.0","downloadUrl":null,"notes":null})",
       "[updater] couldn't parse remote version 'V0.3.0'\n"},
      {"no version", ok(R"({"configured":true})"), kNotAvailable, "[updater] couldn't parse remote version ''\n"},
      {"pre-release of a newer version", ok(R"({"configured":true,"version":"0.3.0-beta.1"})"),
       R"({"available":true,"currentVersion":"0.2.25","version":"0.3.0-beta.1","downloadUrl":null,"notes":null})", ""},
      {"pre-release of the same version", ok(R"({"configured":true,"version":"0.2.25-rc.1"})"),
       R"({"available":false,"currentVersion":"0.2.25","version":"0.2.25-rc.1","downloadUrl":null,"notes":null})", ""},
      {"build metadata ranks above", ok(R"({"configured":true,"version":"0.2.25+build.7"})"),
       R"({"available":true,"currentVersion":"0.2.25","version":"0.2.25+build.7","downloadUrl":null,"notes":null})", ""},
      {"http download", ok(R"({"configured":true,"version":"0.3.0","downloadUrl":"http://dl.example/x"})"),
       R"({"available":true,"currentVersion":"0.2.25","version":"0.3.0","downloadUrl":null,"notes":null})",
       "[updater] ignoring non-https download URL\n"},
      {"HTTPS in capitals", ok(R"({"configured":true,"version":"0.3.0","downloadUrl":"HTTPS://dl.example/x"})"),
       R"({"available":true,"currentVersion":"0.2.25","version":"0.3.0","downloadUrl":null,"notes":null})",
       "[updater] ignoring non-https download URL\n"},
      {"empty download", ok(R"({"configured":true,"version":"0.3.0","downloadUrl":""})"),
       R"({"available":true,"currentVersion":"0.2.25","version":"0.3.0","downloadUrl":null,"notes":null})", ""},
      {"download kept untrimmed", ok(R"({"configured":true,"version":"0.3.0","downloadUrl":"https://dl.example/x ","notes":" n "})"),
       R"({"available":true,"currentVersion":"0.2.25","version":"0.3.0","downloadUrl":"https://dl.example/x ","notes":" n "})",
       ""},
      {"404", fake::Fault::answer(404, "{}"), kNotAvailable, "[updater] GET /api/desktop/updater -> HTTP 404 Not Found\n"},
      {"non-JSON", fake::Fault::non_json(200), kNotAvailable, "[updater] non-JSON updater response: …"},
      {"empty body", fake::Fault::empty(200), kNotAvailable, "[updater] non-JSON updater response: …"},
      {"above the size cap",
       fake::Fault::answer(200, R"({"configured":true,"version":"0.3.0","notes":")" + std::string(kServiceAnswerCap, 'n') +
                                    R"("})"),
       kNotAvailable, "[updater] non-JSON updater response: the answer is larger than 4 MiB\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    service->inject("/api/desktop/updater", c.answer);
    // Empties the request log so that the count below covers this row alone.
    service->clear_log();
    std::string answer;
    std::string lines = captured_stderr([&] { answer = check_for_update(*app).dump(); });
    EXPECT_EQ(answer, c.expected);
    // The ellipsis takes several bytes in UTF-8, so its length is measured rather than assumed to
    // be 1. Rows use it where the rest of the line is the JSON parser's own wording.
    if (c.lines.ends_with("…")) {
      EXPECT_TRUE(lines.starts_with(c.lines.substr(0, c.lines.size() - std::string("…").size()))) << lines;
    } else {
      EXPECT_EQ(lines, c.lines);
    }
    auto requests = service->requests_to("/api/desktop/updater");
    // One request per check, failures included, so a retry would break this. It has to be an
    // ASSERT because the next line indexes the first element.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
  }
}

// Signing in first gives the check a session it could send, which makes the missing Authorization
// header meaningful.
TEST_F(UpdateTest, SentWithoutSessionOrClientHeadersAndWorksSignedOut) {
  sign_in();
  EXPECT_EQ(check_for_update(*app)["currentVersion"], "0.2.25");
  auto requests = service->requests_to("/api/desktop/updater");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].header("Authorization"));
  for (const auto& name : requests[0].header_names()) EXPECT_FALSE(name.starts_with("X-Client-")) << name;

  // Nothing is expected to listen on this loopback port, so the connection itself fails. Only the
  // start of the line is compared, since the rest depends on the transport.
  set_service_base_url("https://127.0.0.1:1");
  std::string lines = captured_stderr([&] { EXPECT_EQ(check_for_update(*app).dump(), kNotAvailable); });
  EXPECT_TRUE(lines.starts_with("[updater] GET /api/desktop/updater failed: ")) << lines;
}

// The offered version is the first argument and our own the second. "0.2" lacks its third number,
// yet the remote version is still parsed afterwards, so both complaints appear, ours first. The
// trim removes the ideographic space, em space and tab at the ends and keeps the space between a
// and b.
TEST(UpdateVersion, OwnVersionThatDoesNotParseIsReportedFirst) {
  std::string lines = captured_stderr([] { EXPECT_FALSE(offered_version_is_newer("x", "0.2")); });
  EXPECT_EQ(lines, "[updater] couldn't parse own version '0.2'\n[updater] couldn't parse remote version 'x'\n");
  EXPECT_EQ(trim_unicode_space("\u3000 a b\u2003\t"), "a b");
}

}  // namespace
}  // namespace tarn::account::test
