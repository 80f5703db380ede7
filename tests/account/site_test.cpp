#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "fixture.hpp"
#include "tarn/account/commands.hpp"
#include "tarn/account/site.hpp"

namespace tarn::account::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Compared with the Authorization header and searched for in the diagnostic lines, so it has to be
// a text that those lines would not contain by chance.
constexpr const char* kToken = "header.eyJzdGVhbUlkNjQiOiI3NjU2MTE5ODAwMDAwMDAwMSJ9.sig";

// One command with the exact request it must produce. The method, path and body are compared as
// text, so a change in spelling or member order counts as a failure.
struct CommandCase {
  const char* name;
  const char* method;
  const char* path;
  const char* body;  // nullptr: no body
  // Commands that can fail go through text_of; those that answer with a placeholder instead return
  // plain JSON and are dumped directly.
  std::function<std::string(platform::App&)> run;  // the answer as JSON text, or "error:<text>"
};

// Folds both outcomes into one string, so a table can hold either. The two cannot be confused: a
// JSON string is dumped with its quotes, so no successful answer begins with "error:". An empty
// error text gives just "error:".
std::string text_of(const Result<Json>& r) { return r ? r->dump() : "error:" + r.error(); }

// The bodies list their members by name ("accept" before "requestId"), whatever the order of the
// command's arguments. The rows run in this order against one service that remembers them, and an
// id such as "fr-1" can be answered once only, so moving or repeating a row can turn its answer
// into an error.
std::vector<CommandCase> command_cases() {
  return {
      {"friends_list", "GET", "/api/desktop/friends", nullptr, [](platform::App& a) { return text_of(friends_list(a)); }},
      {"friends_search", "POST", "/api/desktop/friends/search", R"({"q":"pter"})",
       [](platform::App& a) { return text_of(friends_search(a, "pter")); }},
      {"friends_request", "POST", "/api/desktop/friends/request", R"({"targetUserId":"u-4"})",
       [](platform::App& a) { return text_of(friends_request(a, "u-4")); }},
      {"friends_respond", "POST", "/api/desktop/friends/respond", R"({"accept":false,"requestId":"fr-1"})",
       [](platform::App& a) { return text_of(friends_respond(a, "fr-1", false)); }},
      {"friends_remove", "POST", "/api/desktop/friends/remove", R"({"friendUserId":"u-3"})",
       [](platform::App& a) { return text_of(friends_remove(a, "u-3")); }},
      {"teleport_request", "POST", "/api/desktop/teleport/request", R"({"targetUserId":"u-2"})",
       [](platform::App& a) { return text_of(teleport_request(a, "u-2")); }},
      {"teleport_respond", "POST", "/api/desktop/teleport/respond", R"({"accept":true,"requestId":"tp-1"})",
       [](platform::App& a) { return text_of(teleport_respond(a, "tp-1", true)); }},
      {"teleport_withdraw", "POST", "/api/desktop/teleport/withdraw", R"({"requestId":"tp-out-1"})",
       [](platform::App& a) { return text_of(teleport_withdraw(a, "tp-out-1")); }},
      {"map_live", "GET", "/api/desktop/live", nullptr, [](platform::App& a) { return map_live(a).dump(); }},
      {"map_prime_zones", "GET", "/api/map/prime-zones", nullptr, [](platform::App& a) { return map_prime_zones(a).dump(); }},
      {"map_annotations", "GET", "/api/map/annotations", nullptr, [](platform::App& a) { return text_of(map_annotations(a)); }},
      {"dinosaur_live", "GET", "/api/desktop/dinosaurs/live", nullptr, [](platform::App& a) { return dinosaur_live(a).dump(); }},
      {"voice_token", "GET", "/api/voice/token", nullptr, [](platform::App& a) { return voice_token(a).dump(); }},
      {"voice_positions", "GET", "/api/voice/positions", nullptr, [](platform::App& a) { return voice_positions(a).dump(); }},
      {"voice_debug", "GET", "/api/voice/debug", nullptr, [](platform::App& a) { return voice_debug(a).dump(); }},
  };
}

// Names of the headers that the program itself adds, in the order sent.
std::vector<std::string> own_headers(const fake::RecordedRequest& r) {
  // Headers that an HTTP client adds by itself are left out, so the caller can demand an exact
  // list. Matching on the "X-Client-" prefix rather than on three full names means that an
  // additional client header would make that list fail.
  std::vector<std::string> names;
  for (const auto& name : r.header_names())
    if (name == "Authorization" || name.starts_with("X-Client-") || name == "Content-Type") names.push_back(name);
  return names;
}

using SiteTest = ServiceTest;

// Each row has to give exactly one request. The token is set once before the loop, so every
// command must take it from the same session.
TEST_F(SiteTest, EveryCommandSendsItsRequestWithTheSessionAndTheClientHeaders) {
  sign_in(kToken);
  for (const auto& c : command_cases()) {
    SCOPED_TRACE(c.name);
    // Without this the log would still hold the requests of the earlier rows, and the count of one
    // below would fail from the second row on.
    service->clear_log();
    std::string answer = c.run(*app);
    EXPECT_THAT(answer, Not(HasSubstr("error:")));
    auto requests = service->requests();
    // ASSERT rather than EXPECT, because the next line reads element 0 and must not run on an
    // empty list.
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.path);
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(r.header("X-Client-App"), "companion");
    EXPECT_EQ(r.header("X-Client-Version"), "0.2.25");
    EXPECT_EQ(r.header("X-Client-OS"), "windows");
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.header("Content-Type"), "application/json");
      // ElementsAre checks order and completeness: Content-Type comes last and appears only when
      // there is a body, as the other branch shows.
      EXPECT_THAT(own_headers(r),
                  ElementsAre("Authorization", "X-Client-App", "X-Client-Version", "X-Client-OS", "Content-Type"));
    } else {
      EXPECT_EQ(r.body, "");
      EXPECT_THAT(own_headers(r), ElementsAre("Authorization", "X-Client-App", "X-Client-Version", "X-Client-OS"));
    }
  }
  // Answered commands must not announce a change of the session.
  EXPECT_EQ(auth_changes(), 0u);
}

// Sorting reaches every depth: the object inside the array "b" comes back as c, d although it was
// sent as d, c.
TEST_F(SiteTest, AnswersArePassedOnWithMembersSortedByName) {
  sign_in(kToken);
  service->inject("/api/desktop/friends", fake::Fault::answer(200, R"({"zeta":1,"alpha":{"y":2,"b":[{"d":1,"c":2}]}})"));
  auto friends = friends_list(*app);
  ASSERT_TRUE(friends);
  EXPECT_EQ(friends->dump(), R"({"alpha":{"b":[{"c":2,"d":1}],"y":2},"zeta":1})");

  service->inject("/api/voice/token", fake::Fault::answer(200, R"({"url":"wss://v","token":"t","connected":true})"));
  EXPECT_EQ(voice_token(*app).dump(), R"({"connected":true,"token":"t","url":"wss://v"})");

  // The JSON text null is a valid answer with status 200, so the command succeeds with a null
  // value and does not report an error. This injection takes the place of the earlier one for the
  // same path.
  service->inject("/api/desktop/friends", fake::Fault::answer(200, "null"));
  auto null_answer = friends_list(*app);
  ASSERT_TRUE(null_answer);
  EXPECT_TRUE(null_answer->is_null());
}

// There is no sign_in here. Commands that return a Result give the error itself, while the others
// give a fixed placeholder that a page can show. Of the placeholders only that of map_live carries
// the reason in an "error" member.
TEST_F(SiteTest, SignedOutNothingIsSentAndPlaceholdersAnswer) {
  std::string lines = captured_stderr([&] {
    EXPECT_EQ(text_of(friends_list(*app)), "error:not signed in");
    EXPECT_EQ(text_of(friends_respond(*app, "r", true)), "error:not signed in");
    EXPECT_EQ(map_live(*app).dump(), R"({"error":"not signed in","inGame":false,"markers":[]})");
    EXPECT_EQ(voice_token(*app).dump(), R"({"connected":false})");
    EXPECT_EQ(voice_positions(*app).dump(), R"({"connected":false})");
    EXPECT_EQ(voice_debug(*app).dump(), R"({"connected":false})");
    EXPECT_EQ(dinosaur_live(*app).dump(), R"({"lastSyncedAt":null,"pollMs":2000,"status":"unknown","vitals":null})");
    EXPECT_EQ(map_prime_zones(*app).dump(), R"({"zones":[]})");
    EXPECT_EQ(text_of(map_annotations(*app)), "error:not signed in");
  });
  // Being signed out is an ordinary state and not a failure of the service, so nothing is written
  // to stderr.
  EXPECT_EQ(lines, "");
  EXPECT_TRUE(service->requests().empty());
}

// sign_in has put a token in the store, but a failing read must end like an absent token: same
// error text, no request. The reload has to come before the command, since it is what makes the
// command turn to the store again.
TEST_F(SiteTest, AnUnreadableStoreCountsAsSignedOut) {
  sign_in(kToken);
  reload_session_token();  // the store is read at the next start ...
  store->fail_reads = true;  // ... and cannot be
  EXPECT_EQ(text_of(friends_list(*app)), "error:not signed in");
  EXPECT_TRUE(service->requests().empty());
}

// One faulty answer and its two visible results: what the caller gets and what is written to
// stderr.
struct FailureCase {
  const char* what;
  const char* path;
  fake::Fault fault;
  std::function<std::string(platform::App&)> run;
  // May also end in "…", for answers that carry a parser's message whose wording is not fixed
  // here.
  std::string expected;  // answer text
  // An empty text demands that nothing at all is written, which is how the rows with an accepted
  // answer are told apart.
  std::string line;      // the diagnostic line, up to its end (a prefix when it ends in "…")
};

// GET and POST report differently. For an unreadable body GET adds the reason ("bad response: …")
// and POST says only "bad response". For a failing status GET gives the status text even if the
// body has an error, as with "boom", while POST prefers the body's "error" member when it is a
// string.
TEST_F(SiteTest, FailuresGiveTheirErrorTextsPlaceholdersAndLines) {
  sign_in(kToken);
  // Two commands stand for the two methods; the rows with a lambda of their own cover the commands
  // that have placeholders or a path worth checking separately.
  auto get = [](platform::App& a) { return text_of(friends_list(a)); };
  auto post = [](platform::App& a) { return text_of(friends_search(a, "x")); };
  // Nesting beyond what the reader takes, far beyond it (which would exhaust the stack of a
  // recursive reader or writer) and within it.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limits are tested on both sides. 64 brackets pass and 65 fail. For size, two quotes around
  // cap - 2 letters make exactly the cap, while {"a":"…"} around cap letters is 8 bytes over. A
  // POST error line is the status, a colon and the message; when the body yields no usable message
  // the status text fills in, so it appears twice. An empty "error" string is still used as it is,
  // a number is not, and with status 200 the member means nothing.
  std::vector<FailureCase> cases = {
      {"GET nested too deep", "/api/desktop/friends", fake::Fault::answer(200, nested(65)), get,
       "error:bad response: JSON nested deeper than 64 levels",
       "[site] GET /api/desktop/friends returned non-JSON body: JSON nested deeper than 64 levels\n"},
      {"GET nested a hundred thousand deep", "/api/desktop/friends", fake::Fault::answer(200, nested(100000)), get,
       "error:bad response: JSON nested deeper than 64 levels",
       "[site] GET /api/desktop/friends returned non-JSON body: JSON nested deeper than 64 levels\n"},
      {"GET nested to the limit", "/api/desktop/friends", fake::Fault::answer(200, nested(64)), get, nested(64), ""},
      {"POST nested too deep", "/api/desktop/friends/search", fake::Fault::answer(200, nested(65)), post,
       "error:bad response", "[site] POST /api/desktop/friends/search returned non-JSON body\n"},
      {"POST error nested too deep", "/api/desktop/friends/search",
       fake::Fault::answer(400, R"({"error":"x","more":)" + nested(65) + "}"), post, "error:HTTP 400 Bad Request",
       "[site] POST /api/desktop/friends/search -> HTTP 400 Bad Request: HTTP 400 Bad Request\n"},
      // Answers above the size cap are bad responses, however well-formed; one at the cap is taken.
      {"GET above the size cap", "/api/desktop/friends",
       fake::Fault::answer(200, R"({"a":")" + std::string(kServiceAnswerCap, 'a') + R"("})"), get,
       "error:bad response: the answer is larger than 4 MiB",
       "[site] GET /api/desktop/friends returned non-JSON body: the answer is larger than 4 MiB\n"},
      {"GET at the size cap", "/api/desktop/friends",
       fake::Fault::answer(200, '"' + std::string(kServiceAnswerCap - 2, 'a') + '"'), get,
       '"' + std::string(kServiceAnswerCap - 2, 'a') + '"', ""},
      {"voice token above the size cap", "/api/voice/token",
       fake::Fault::answer(200, R"({"token":")" + std::string(kServiceAnswerCap, 't') + R"("})"),
       [](platform::App& a) { return voice_token(a).dump(); }, R"({"connected":false})",
       "[site] GET /api/voice/token returned non-JSON body: the answer is larger than 4 MiB\n"},
      {"POST above the size cap", "/api/desktop/friends/search",
       fake::Fault::answer(200, R"({"a":")" + std::string(kServiceAnswerCap, 'a') + R"("})"), post,
       "error:bad response", "[site] POST /api/desktop/friends/search returned non-JSON body\n"},
      {"POST error above the size cap", "/api/desktop/friends/search",
       fake::Fault::answer(400, R"({"error":")" + std::string(kServiceAnswerCap, 'e') + R"("})"), post,
       "error:HTTP 400 Bad Request",
       "[site] POST /api/desktop/friends/search -> HTTP 400 Bad Request: HTTP 400 Bad Request\n"},
      {"GET 204 empty", "/api/desktop/friends", fake::Fault::empty(204), get, "error:bad response: …",
       "[site] GET /api/desktop/friends returned non-JSON body: …"},
      {"GET 500", "/api/desktop/friends", fake::Fault::answer(500, R"({"error":"boom"})"), get,
       "error:HTTP 500 Internal Server Error", "[site] GET /api/desktop/friends -> HTTP 500 Internal Server Error\n"},
      {"GET unknown status", "/api/desktop/friends", fake::Fault::answer(599, "{}"), get,
       "error:HTTP 599 <unknown status code>", "[site] GET /api/desktop/friends -> HTTP 599 <unknown status code>\n"},
      {"GET html", "/api/desktop/friends", fake::Fault::non_json(200), get, "error:bad response: …",
       "[site] GET /api/desktop/friends returned non-JSON body: …"},
      {"GET reset mid-body", "/api/desktop/friends", fake::Fault::reset_mid_body(), get, "error:bad response: …",
       "[site] GET /api/desktop/friends returned non-JSON body: …"},
      {"POST 200 empty", "/api/desktop/friends/search", fake::Fault::empty(200), post, "error:bad response",
       "[site] POST /api/desktop/friends/search returned non-JSON body\n"},
      {"POST 400 with error text", "/api/desktop/friends/search", fake::Fault::answer(400, R"({"error":"Pick a name"})"),
       post, "error:Pick a name", "[site] POST /api/desktop/friends/search -> HTTP 400 Bad Request: Pick a name\n"},
      {"POST 400 with empty error text", "/api/desktop/friends/search", fake::Fault::answer(400, R"({"error":""})"), post,
       "error:", "[site] POST /api/desktop/friends/search -> HTTP 400 Bad Request: \n"},
      {"POST 500 html", "/api/desktop/friends/search", fake::Fault::non_json(500), post,
       "error:HTTP 500 Internal Server Error",
       "[site] POST /api/desktop/friends/search -> HTTP 500 Internal Server Error: HTTP 500 Internal Server Error\n"},
      {"POST 409 numeric error", "/api/desktop/friends/search", fake::Fault::answer(409, R"({"error":5})"), post,
       "error:HTTP 409 Conflict", "[site] POST /api/desktop/friends/search -> HTTP 409 Conflict: HTTP 409 Conflict\n"},
      {"POST 500 array body", "/api/desktop/friends/search", fake::Fault::answer(500, R"(["error"])"), post,
       "error:HTTP 500 Internal Server Error",
       "[site] POST /api/desktop/friends/search -> HTTP 500 Internal Server Error: HTTP 500 Internal Server Error\n"},
      {"POST 200 with error member", "/api/desktop/friends/search", fake::Fault::answer(200, R"({"error":"x"})"), post,
       R"({"error":"x"})", ""},
      {"map_live placeholder carries the error", "/api/desktop/live", fake::Fault::answer(503, "{}"),
       [](platform::App& a) { return map_live(a).dump(); },
       R"({"error":"HTTP 503 Service Unavailable","inGame":false,"markers":[]})",
       "[site] GET /api/desktop/live -> HTTP 503 Service Unavailable\n"},
      {"dinosaur placeholder", "/api/desktop/dinosaurs/live", fake::Fault::non_json(200),
       [](platform::App& a) { return dinosaur_live(a).dump(); },
       R"({"lastSyncedAt":null,"pollMs":2000,"status":"unknown","vitals":null})",
       "[site] GET /api/desktop/dinosaurs/live returned non-JSON body: …"},
      {"voice placeholder", "/api/voice/token", fake::Fault::answer(500, "{}"),
       [](platform::App& a) { return voice_token(a).dump(); }, R"({"connected":false})",
       "[site] GET /api/voice/token -> HTTP 500 Internal Server Error\n"},
      {"zones placeholder", "/api/map/prime-zones", fake::Fault::answer(404, "{}"),
       [](platform::App& a) { return map_prime_zones(a).dump(); }, R"({"zones":[]})",
       "[site] GET /api/map/prime-zones -> HTTP 404 Not Found\n"},
      // The annotations are fetched once per page: a failure is told apart from an empty list, so
      // the page asks again.
      {"annotations reject unreadable", "/api/map/annotations", fake::Fault::empty(200),
       [](platform::App& a) { return text_of(map_annotations(a)); }, "error:bad response: …",
       "[site] GET /api/map/annotations returned non-JSON body: …"},
      {"annotations reject a status", "/api/map/annotations", fake::Fault::answer(503, "{}"),
       [](platform::App& a) { return text_of(map_annotations(a)); }, "error:HTTP 503 Service Unavailable",
       "[site] GET /api/map/annotations -> HTTP 503 Service Unavailable\n"},
      {"annotations empty list kept", "/api/map/annotations", fake::Fault::answer(200, R"({"annotations":[]})"),
       [](platform::App& a) { return text_of(map_annotations(a)); }, R"({"annotations":[]})", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    forget_site_failures();  // each case as the first failure of its request
    // An injected fault stays in force for its path until it is replaced or cleared, hence the
    // clear after the run: the next row may use another path.
    service->inject(c.path, c.fault);
    std::string answer;
    std::string lines = captured_stderr([&] { answer = c.run(*app); });
    service->clear(c.path);
    // Compares whole texts, or only the beginning when the expected text ends in "…".
    auto matches = [](const std::string& actual, const std::string& expected) {
      if (expected.ends_with("…")) {
        // The length is taken from the string because "…" is one character but several bytes.
        std::string prefix = expected.substr(0, expected.size() - std::string("…").size());
        // At least two more characters must follow the prefix. A diagnostic line ends in a line
        // break, so allowing one would accept a line that gives no reason: "error:bad response: "
        // has 20 characters, and an answer needs 22 or more to match.
        return actual.starts_with(prefix) && actual.size() > prefix.size() + 1;
      }
      return actual == expected;
    };
    EXPECT_TRUE(matches(answer, c.expected)) << answer;
    EXPECT_TRUE(matches(lines, c.line)) << lines;
    // Diagnostic lines name the method and path only; neither the host nor the session token may
    // end up in a log.
    EXPECT_THAT(lines, Not(HasSubstr(service->base_url())));
    EXPECT_THAT(lines, Not(HasSubstr(kToken)));
  }
  EXPECT_EQ(store->token(), kToken);  // no failure but a 401 touches the token
}

// Without any HTTP answer the text is "request failed: " plus a reason, distinct from "bad
// response" and from a status. Only the beginning is checked, because the rest depends on the
// network library and the system.
TEST_F(SiteTest, AnUnreachableServiceFailsTheRequest) {
  sign_in(kToken);
  // Port 1 of the local machine, where the test's service does not listen, so the connection
  // itself fails.
  set_service_base_url("https://127.0.0.1:1");
  std::string answer;
  std::string lines = captured_stderr([&] { answer = text_of(friends_list(*app)); });
  EXPECT_THAT(answer, ::testing::StartsWith("error:request failed: "));
  EXPECT_THAT(lines, ::testing::StartsWith("[site] GET /api/desktop/friends failed: "));
  lines = captured_stderr([&] { answer = text_of(map_annotations(*app)); });
  EXPECT_THAT(answer, ::testing::StartsWith("error:request failed: "));
  EXPECT_THAT(lines, ::testing::StartsWith("[site] GET /api/map/annotations failed: "));
  lines = captured_stderr([&] { answer = text_of(teleport_withdraw(*app, "t")); });
  EXPECT_THAT(answer, ::testing::StartsWith("error:request failed: "));
  EXPECT_THAT(lines, ::testing::StartsWith("[site] POST /api/desktop/teleport/withdraw failed: "));
  // rfind with start position 0 can match only at the beginning, so this is a test for the prefix.
  // The placeholder of map_live carries the same reason that the other commands return as an
  // error.
  EXPECT_EQ(map_live(*app)["error"].get<std::string>().rfind("request failed: ", 0), 0u);
}

// The local service keeps each player's friends and requests and changes them as asked, so the
// effect of every friends and teleport command shows in the next list.
TEST_F(SiteTest, TheLocalServiceActsOnTheFriendsAndTeleportCommands) {
  sign_in(kToken);
  // Collects one field of each entry in a list. The field differs by list: friends have "name",
  // teleport requests "requesterName" and search results "personaName".
  auto names = [](const Json& list, const char* member, const char* key = "name") {
    std::vector<std::string> out;
    for (const auto& e : list[member]) out.push_back(e[key].get<std::string>());
    return out;
  };
  // Asks the service anew on each call, so every check sees the effect of the commands before it.
  // A lambda that returns a value cannot use ASSERT, so a failed request is recorded and gives a
  // null Json.
  auto list = [&] {
    auto answer = friends_list(*app);
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : Json();
  };
  Json l = list();
  EXPECT_THAT(names(l, "friends"), ElementsAre("Pterra", "Stego Steve"));
  EXPECT_THAT(names(l, "incoming"), ElementsAre("Rex"));
  EXPECT_THAT(names(l, "incomingTeleports", "requesterName"), ElementsAre("Pterra"));

  // accept: Rex is a friend, in game; add: a sent request; remove; answer the teleport request
  ASSERT_TRUE(friends_respond(*app, "fr-1", true));
  ASSERT_TRUE(friends_request(*app, "u-4"));
  ASSERT_TRUE(friends_remove(*app, "u-3"));
  ASSERT_TRUE(teleport_respond(*app, "tp-1", false));
  l = list();
  EXPECT_THAT(names(l, "friends"), ElementsAre("Pterra", "Rex"));
  EXPECT_EQ(l["friends"][1]["online"], true);
  EXPECT_THAT(names(l, "incoming"), ElementsAre());
  EXPECT_THAT(names(l, "outgoing"), ElementsAre("Carno Carl"));
  // The entry for a sent request is identified by the player who was asked, the same id that was
  // passed to friends_request.
  EXPECT_EQ(l["outgoing"][0]["id"], "u-4");
  EXPECT_TRUE(l["incomingTeleports"].empty());

  // one own teleport request at a time, to a friend in game; withdrawn, it is gone
  ASSERT_TRUE(teleport_request(*app, "u-6"));
  l = list();
  // "sentTeleport" is a single slot, an object while a request waits and null otherwise. The
  // checks below read its members, so the test stops here if it is not an object.
  ASSERT_TRUE(l["sentTeleport"].is_object());
  EXPECT_EQ(l["sentTeleport"]["targetId"], "u-6");
  // The refusal comes from the waiting request alone: the same player is a friend and is not the
  // one already asked.
  EXPECT_EQ(text_of(teleport_request(*app, "u-2")), "error:A teleport request is already waiting.");
  // The id is assigned by the service, so it is read from the list and not written out here.
  ASSERT_TRUE(teleport_withdraw(*app, l["sentTeleport"]["id"].get<std::string>()));
  EXPECT_TRUE(list()["sentTeleport"].is_null());

  // what cannot be done is refused with the service's text, and changes nothing
  const std::pair<std::function<Result<Json>()>, const char*> refused[] = {
      {[&] { return friends_respond(*app, "fr-1", true); }, "error:No such request."},
      {[&] { return friends_request(*app, "u-4"); }, "error:Request already sent."},
      {[&] { return friends_request(*app, "u-2"); }, "error:Already friends."},
      {[&] { return friends_request(*app, "nobody"); }, "error:No such player."},
      {[&] { return friends_remove(*app, "u-3"); }, "error:Not a friend."},
      {[&] { return teleport_request(*app, "u-3"); }, "error:Not a friend."},
      {[&] { return teleport_withdraw(*app, "tp-out-1"); }, "error:No such teleport request."},
  };
  // Taken after all the accepted commands. The refusals rest on them: "fr-1" has been answered,
  // "u-4" has been asked and "u-3" has been removed, so changing a step above can make one of
  // these calls succeed.
  const Json before = list();
  for (const auto& [run, text] : refused) EXPECT_EQ(text_of(run()), text);
  // Compares the whole list, so a refused command that had changed some other part of it would
  // show too.
  EXPECT_EQ(list(), before);

  auto search = friends_search(*app, "r");
  ASSERT_TRUE(search);
  // The search ignores case and friendship: "r" finds Rex by his capital, Ursula who is no friend,
  // and Carno Carl who already has a request. Stego Steve has no r and is missing. The order is
  // checked as well.
  EXPECT_THAT(names(*search, "results", "personaName"), ElementsAre("Carno Carl", "Utah Ursula", "Pterra", "Rex"));
  search = friends_search(*app, "zzz");
  ASSERT_TRUE(search);
  EXPECT_TRUE((*search)["results"].empty());
}

// Pages poll these commands, so writing each failure would flood the log. The state is kept per
// method and path, and a line appears only when that state changes.
TEST_F(SiteTest, ARepeatedFailureIsWrittenOncePerChangeOfState) {
  sign_in(kToken);
  set_service_base_url("https://127.0.0.1:1");
  std::string lines = captured_stderr([&] {
    // Five rounds of three commands make 15 failed requests, but only the first of each path is
    // written, which gives the three lines counted below.
    for (int i = 0; i < 5; ++i) {
      EXPECT_THAT(text_of(friends_list(*app)), ::testing::StartsWith("error:request failed: "));
      EXPECT_EQ(dinosaur_live(*app)["status"], "unknown");
      EXPECT_THAT(text_of(friends_request(*app, "u-2")), ::testing::StartsWith("error:request failed: "));
    }
  });
  // one line per request path while the service stays unreachable
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3) << lines;
  EXPECT_THAT(lines, HasSubstr("[site] GET /api/desktop/friends failed: "));
  EXPECT_THAT(lines, HasSubstr("[site] GET /api/desktop/dinosaurs/live failed: "));
  EXPECT_THAT(lines, HasSubstr("[site] POST /api/desktop/friends/request failed: "));

  // Back: one line says so; a failure of another kind is written, and so is the same one again
  // after an answer.
  set_service_base_url(service->base_url());
  lines = captured_stderr([&] {
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(friends_list(*app));
  });
  // Only the path that was called reports its return; the other two failed paths have not been
  // asked again and stay silent.
  EXPECT_EQ(lines, "[site] GET /api/desktop/friends answers again\n");
  // From answering to 500 is a change and is written once for three calls. From 500 to 502 is a
  // change too, although there was no good answer in between.
  service->inject("/api/desktop/friends", fake::Fault::answer(500, "{}"));
  lines = captured_stderr([&] {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(text_of(friends_list(*app)), "error:HTTP 500 Internal Server Error");
  });
  EXPECT_EQ(lines, "[site] GET /api/desktop/friends -> HTTP 500 Internal Server Error\n");
  service->inject("/api/desktop/friends", fake::Fault::answer(502, "{}"));
  lines = captured_stderr([&] { (void)friends_list(*app); });
  EXPECT_EQ(lines, "[site] GET /api/desktop/friends -> HTTP 502 Bad Gateway\n");
  service->clear("/api/desktop/friends");
  lines = captured_stderr([&] { EXPECT_TRUE(friends_list(*app)); });
  service->inject("/api/desktop/friends", fake::Fault::answer(502, "{}"));
  // Appended to the earlier capture so that one comparison checks both lines and their order. The
  // 502 was already written above, and is written again because an answer came in between.
  lines += captured_stderr([&] { (void)friends_list(*app); });
  EXPECT_EQ(lines, "[site] GET /api/desktop/friends answers again\n[site] GET /api/desktop/friends -> HTTP 502 Bad Gateway\n");
}

TEST_F(SiteTest, ATokenWithALineBreakIsNeverSent) {
  // What a callback's "token=x%0D%0AX-Injected%3A%201" decodes to.
  const std::string token = "secret\r\nX-Injected: 1";
  // In a request a line break ends a header, so this value would close the Authorization line and
  // make "X-Injected" a header of its own. The request must therefore fail before anything is
  // sent.
  sign_in(token);
  std::string answer;
  std::string lines = captured_stderr([&] { answer = text_of(friends_list(*app)); });
  EXPECT_THAT(answer, ::testing::StartsWith("error:request failed: "));
  EXPECT_THAT(lines, ::testing::StartsWith("[site] GET /api/desktop/friends failed: "));
  // The reason for the failure may not quote the rejected value, in the line or in the answer.
  EXPECT_THAT(lines + answer, Not(HasSubstr("secret")));
  EXPECT_TRUE(service->requests().empty());
}

// The status 401 ends the session: the token leaves the store and one change is announced. The
// failure is still returned and written like any other status.
TEST_F(SiteTest, A401ForgetsTheTokenThatWasSentAndAnnouncesIt) {
  sign_in(kToken);
  service->revoke_token(kToken);
  std::string answer;
  std::string lines = captured_stderr([&] { answer = text_of(friends_list(*app)); });
  EXPECT_EQ(answer, "error:HTTP 401 Unauthorized");
  EXPECT_EQ(lines, "[site] GET /api/desktop/friends -> HTTP 401 Unauthorized\n");
  EXPECT_EQ(store->token(), std::nullopt);
  EXPECT_EQ(auth_changes(), 1u);

  // POST too, and its JSON error text is passed on.
  sign_in(kToken);
  // The same token is still revoked, so signing in again leads to a second 401. This call is a
  // POST, so the answer is the service's own text rather than the status. The count below rises by
  // one only, so signing in is not counted.
  EXPECT_EQ(text_of(friends_request(*app, "u-2")), "error:unauthorized");
  EXPECT_EQ(store->token(), std::nullopt);
  EXPECT_EQ(auth_changes(), 2u);
}

// What is forgotten is the token that the rejected request carried, not whichever one is current
// when the answer arrives. Otherwise a late 401 would throw away a sign-in that has just been
// completed.
TEST_F(SiteTest, A401ForAReplacedTokenKeepsTheNewOne) {
  sign_in("old-token");
  service->inject("/api/desktop/friends", fake::Fault::hang());
  std::string answer;
  std::thread request([&] { answer = text_of(friends_list(*app)); });
  // Once the service has the request, the old token has surely been sent. Signing in earlier could
  // let the thread pick up the new one, and the case would not be tested.
  ASSERT_TRUE(service->wait_for_requests("/api/desktop/friends", 1, std::chrono::seconds(10)));
  sign_in("new-token");  // a sign-in completes while the old token's request is out
  // Revoked before the release, since the parked request is answered afterwards and must then be
  // rejected.
  service->revoke_token("old-token");
  service->release("/api/desktop/friends");
  // The thread writes the answer, so it may be read only after the join.
  request.join();
  EXPECT_EQ(answer, "error:HTTP 401 Unauthorized");
  EXPECT_EQ(store->token(), "new-token");
  EXPECT_EQ(auth_changes(), 0u);
}

TEST_F(SiteTest, TwoRejectedRequestsWithTheSameTokenAnnounceOnce) {
  sign_in(kToken);
  service->inject("/api/desktop/friends", fake::Fault::hang());
  // Sized before the threads start, so each writes to an element of its own and the vector never
  // moves. The index is captured by value because the loop goes on changing it.
  std::vector<std::string> answers(2);
  std::vector<std::thread> requests;
  for (int i = 0; i < 2; ++i) requests.emplace_back([&, i] { answers[i] = text_of(friends_list(*app)); });
  // Waits for both, so that both carry the token. A request that started after the first 401 would
  // find no token and answer "not signed in" instead.
  ASSERT_TRUE(service->wait_for_requests("/api/desktop/friends", 2, std::chrono::seconds(10)));
  service->revoke_token(kToken);
  service->release("/api/desktop/friends");
  for (auto& t : requests) t.join();
  EXPECT_EQ(answers[0], "error:HTTP 401 Unauthorized");
  EXPECT_EQ(answers[1], "error:HTTP 401 Unauthorized");
  EXPECT_EQ(store->token(), std::nullopt);
  // Whichever 401 comes first removes the token and announces it; the second finds it already gone
  // and stays silent.
  EXPECT_EQ(auth_changes(), 1u);
}

// A request that waits for the service must not hold anything that the other commands need, or
// these calls would block until the release.
TEST_F(SiteTest, AHungServiceDoesNotHoldUpOtherCommands) {
  sign_in(kToken);
  service->inject("/api/desktop/live", fake::Fault::hang());
  Json live;
  std::thread poll([&] { live = map_live(*app); });
  ASSERT_TRUE(service->wait_for_requests("/api/desktop/live", 1, std::chrono::seconds(10)));
  // While the live map waits, the other commands are answered.
  auto friends = friends_list(*app);
  EXPECT_TRUE(friends) << friends.error();
  EXPECT_EQ(voice_token(*app)["connected"], false);
  EXPECT_TRUE(friends_respond(*app, "fr-1", true));
  // The live request is still parked, which proves that the commands above finished during the
  // wait and not after it.
  EXPECT_EQ(service->hanging(), 1);
  service->release("/api/desktop/live");
  poll.join();
  EXPECT_TRUE(live.contains("markers"));
  // The placeholder has "markers" too, but not this member, so it shows that a real answer came
  // through. The service's wall-clock time has been replaced by one on the process clock.
  EXPECT_TRUE(live.contains("sampledAtMs"));
  EXPECT_FALSE(live.contains("sampledAtEpochMs"));
}

// The sample's distance from the wall clock is applied to the process clock: 1500 ms before, with
// the process clock at 10000, gives 8500. At 1000 the result would be -500 and is held at 0. Five
// minutes ahead is still accepted (310000), whereas ten minutes behind is not and gives the
// process time itself, as does a missing, negative or textual value. An array is passed on
// untouched.
TEST(LiveMapClock, SampleTimeMovesOntoTheProcessClock) {
  const std::uint64_t wall = 1'800'000'000'000;
  struct Case {
    const char* what;
    std::string answer;
    std::uint64_t mono_mid;
    std::string expected;
  };
  // The argument brings its own leading comma, so an empty one still leaves valid JSON.
  auto with = [](const std::string& sampled) { return R"({"markers":[],"inGame":true)" + sampled + "}"; };
  std::vector<Case> cases = {
      {"1.5 s before", with(",\"sampledAtEpochMs\":" + std::to_string(wall - 1500)), 10'000,
       R"({"inGame":true,"markers":[],"sampledAtMs":8500})"},
      {"before the process clock began", with(",\"sampledAtEpochMs\":" + std::to_string(wall - 1500)), 1'000,
       R"({"inGame":true,"markers":[],"sampledAtMs":0})"},
      {"exactly five minutes after", with(",\"sampledAtEpochMs\":" + std::to_string(wall + 300'000)), 10'000,
       R"({"inGame":true,"markers":[],"sampledAtMs":310000})"},
      {"ten minutes before", with(",\"sampledAtEpochMs\":" + std::to_string(wall - 600'000)), 10'000,
       R"({"inGame":true,"markers":[],"sampledAtMs":10000})"},
      {"fractional", with(",\"sampledAtEpochMs\":1800000000000.5"), 10'000,
       R"({"inGame":true,"markers":[],"sampledAtMs":10000})"},
      {"text", with(",\"sampledAtEpochMs\":\"1800000000000\""), 10'000,
       R"({"inGame":true,"markers":[],"sampledAtMs":10000})"},
      {"negative", with(",\"sampledAtEpochMs\":-5"), 10'000, R"({"inGame":true,"markers":[],"sampledAtMs":10000})"},
      {"absent", with(""), 10'000, R"({"inGame":true,"markers":[],"sampledAtMs":10000})"},
      {"array", R"([{"sampledAtEpochMs":1}])", 10'000, R"([{"sampledAtEpochMs":1}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto parsed = json_from_slice<SortedJson>(c.answer);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(live_map_with_process_time(to_json(*parsed), c.mono_mid, wall).dump(), c.expected);
  }
}

// The number and phrase come without the "HTTP " that stands before them in the commands' errors.
// A code without a standard phrase, such as 299, gets a fixed text in its place and is never left
// bare.
TEST(StatusText, StandardReasonPhrases) {
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

}  // namespace
}  // namespace tarn::account::test
