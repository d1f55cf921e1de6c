// The RPC command policy as the RPC handler applies it: what it refuses (status, body, log line)
// and exactly what it hands to the agent when it admits a request.
#include <gtest/gtest.h>

#include "common/logger/logger.h"
#include "proxy/agent/allowlist.h"
#include "proxy/agent/command_policy.h"
#include "proxy/api/server.h"
#include "proxy/auth/claims.h"
#include "tests/support/log_capture.h"
#include "tests/support/response_recorder.h"
#include "tests/support/run_handler.h"

namespace kap::agent {
namespace {

namespace asio = boost::asio;

using kap::testing::ResponseRecorder;

// True when one line of `log` has the level word `level` and contains `fragment`.
bool hasLine(const std::string& log, std::string_view level, std::string_view fragment) {
  // Any count above zero passes, so a message that is logged twice for one request does not fail a
  // test.
  return kap::testing::countLines(log, level, fragment) > 0;
}

// An agent that records the command it was given and answers null.
class RecordingAgent : public AgentInterface {
 public:
  // The context is ignored and nothing is awaited, so the coroutine finishes as soon as it is run.
  // Both other arguments arrive by value and are moved into `got`, where they outlive the call.
  asio::awaitable<Result<std::optional<json::Object>>> ExecuteCommand(
      http::ContextPtr, std::vector<std::string> command, json::Object params) override {
    // The flag is needed because `got` alone cannot tell "not called" from "called with no command
    // and no params": both look like a default RPCRequest.
    called = true;
    got = RPCRequest{std::move(command), std::move(params)};
    // A success that holds no object, not an error, so an admitted request does not run into the
    // handler's error path here.
    co_return std::optional<json::Object>{};
  }
  bool called = false;
  // Says something only when `called` is true, and then holds the latest call, since each call
  // assigns it anew.
  RPCRequest got;
};

// Logs at debug level to a file the tests read back.
class PolicyTest : public ::testing::Test {
 protected:
  // The log text written since the last call.
  std::string newLog() { return log_.fresh(); }

  // What one request led to, on both sides of the handler: the agent's side in `reachedAgent` and
  // `forwarded`, the caller's side in the other fields. `forwarded` stays empty when the request
  // is refused, so a test has to look at `reachedAgent` before it compares the forwarded command.
  struct Outcome {
    bool reachedAgent = false;
    RPCRequest forwarded;
    int status = 0;
    std::string body;
    http::Headers headers;
  };

  // Sends one POST through RPCHandler with an agent, server and recorder made for this call alone,
  // so no case sees what an earlier one left behind. Only the log is shared between calls, which
  // is why the tests drain it with newLog(). `withClaims` set to false stands for a request that
  // reaches the handler without a verified user.
  Outcome run(std::string body, bool withClaims = true) {
    Outcome out;
    auto agent = std::make_shared<RecordingAgent>();
    // RPCHandler is the one method called on this server, and the tests need nothing from the
    // other two collaborators, so these are null.
    auto server = api::NewServer(agent, nullptr, nullptr);
    http::Request req;
    req.method = "POST";
    req.path = req.target = "/api/v1/rpc";
    req.body = std::move(body);
    req.ctx = http::Context::make();
    // Without this step the context carries no claims, which the handler answers with 401, unless
    // an earlier check on the param keys has already answered 400.
    if (withClaims) {
      auth::Claims c;
      // The case tables spell out this user and the site below in log fragments, forwarded params
      // and paths inside and outside the site. A change to either value has to be made there as
      // well.
      c.Username = "alice";
      c.SitePath = "/home/alice/public_html";
      req.ctx = auth::WithClaims(req.ctx, c);
    }
    ResponseRecorder w;
    // The agent and the recorder are read right after this line, so the handler has to have run to
    // its end by then.
    kap::testing::runToEnd(server->RPCHandler(req, w));
    out.reachedAgent = agent->called;
    // Moving is fine because this agent serves a single request and is dropped when run() returns.
    out.forwarded = std::move(agent->got);
    out.status = w.status();
    out.body = w.body;
    out.headers = w.headers;
    return out;
  }

  // GoogleTest builds a new fixture object for each test, so each test gets a capture of its own.
  // The level has to be debug: the "Invalid request body" refusals and the steps of admitted
  // requests are logged at that level and would be missing at a higher one.
  kap::testing::LogFileCapture log_{logger::Level::Debug, false, 0, 0};
};

// Turns the forwarded params into text, so that one string comparison covers keys, values, nesting
// and number form together. An added, lost or altered param shows up as a difference.
std::string paramsJSON(const RPCRequest& r) { return json::write(json::Value(r.Params)); }

// Several bodies break two rules at once, and the expected answer fixes which check comes first. A
// control character or look-alike key gives 400 even without claims, so the key checks precede the
// claims check. `rm -rf` sent with user bob gives 401, not 403, so the user check precedes the
// allowlist. Reordering the checks in the handler changes these answers.
TEST_F(PolicyTest, RefusalsHaveTheirStatusBodyAndLogLine) {
  struct Case {
    const char* name;
    std::string body;
    // False sends the request without claims, to show which checks run before they are needed.
    bool claims;
    int status;
    // The whole body apart from its closing newline, which the comparison below adds.
    std::string word;
    std::string level;  // the level word and a fragment of the message of the log line
    std::string log;
  };
  const std::string alice = "user=alice";
  std::vector<Case> cases = {
      {"not JSON", "{nope", true, 400, "INVALID_PARAMS", "DEBUG", "Invalid request body: "},
      {"empty body", "", true, 400, "INVALID_PARAMS", "DEBUG", "Invalid request body: "},
      {"command is a string", R"({"command":"config show"})", true, 400, "INVALID_PARAMS", "DEBUG",
       "Invalid request body: "},
      {"command holds a number", R"({"command":["config",1]})", true, 400, "INVALID_PARAMS",
       "DEBUG", "Invalid request body: "},
      {"params is an array", R"({"command":["config","show"],"params":[]})", true, 400,
       "INVALID_PARAMS", "DEBUG", "Invalid request body: "},
      {"body is an array", R"([1])", true, 400, "INVALID_PARAMS", "DEBUG",
       "Invalid request body: "},
      {"nesting too deep", "{\"params\":{\"x\":" + std::string(5000, '[') + "}}", true, 400,
       "INVALID_PARAMS", "DEBUG", "Invalid request body: "},

      {"User look-alike, even for an unpinned command",
       R"({"command":["get-package-versions"],"params":{"User":"alice"}})", true, 400,
       "INVALID_PARAMS", "WARN", R"(got="User" want="user")"},
      {"USER", R"({"command":["config","show"],"params":{"USER":"x"}})", true, 400,
       "INVALID_PARAMS", "WARN",
       R"(non-canonical case for reserved param key: got="USER" want="user")"},
      {"PATH", R"({"command":["malware","read"],"params":{"PATH":"/etc/passwd"}})", true, 400,
       "INVALID_PARAMS", "WARN", R"(got="PATH" want="path")"},
      {"Site_Search", R"({"command":["proactive","list"],"params":{"Site_Search":"/"}})", true, 400,
       "INVALID_PARAMS", "WARN", R"(got="Site_Search" want="site_search")"},
      {"long s in site_search",
       "{\"command\":[\"proactive\",\"list\"],\"params\":{\"\xC5\xBFite_search\":\"/\"}}", true,
       400, "INVALID_PARAMS", "WARN", "want=\"site_search\""},
      {"long s in user",
       "{\"command\":[\"config\",\"show\"],\"params\":{\"u\xC5\xBF"
       "er\":\"x\"}}",
       true, 400, "INVALID_PARAMS", "WARN", "want=\"user\""},
      {"NUL in a path key",
       R"({"command":["malware","read"],"params":{"path\u0000":"/etc/shadow"}})", true, 400,
       "INVALID_PARAMS", "WARN", R"(control character in param key: got="path\x00")"},
      {"NUL in a user key", R"({"command":["config","show"],"params":{"user\u0000":"bob"}})", true,
       400, "INVALID_PARAMS", "WARN", R"(control character in param key: got="user\x00")"},
      {"DEL in any key, any command",
       R"({"command":["get-package-versions"],"params":{"a\u007fb":1}})", true, 400,
       "INVALID_PARAMS", "WARN", R"(got="a\x7fb")"},
      {"control key is checked before the claims",
       R"({"command":["config","show"],"params":{"x\ny":1}})", false, 400, "INVALID_PARAMS", "WARN",
       R"(control character in param key: got="x\ny")"},
      {"look-alike is checked before the claims",
       R"({"command":["config","show"],"params":{"User":"x"}})", false, 400, "INVALID_PARAMS",
       "WARN", "non-canonical case"},

      {"no claims", R"({"command":["config","show"]})", false, 401, "Unauthorized", "WARN",
       "Missing claims in request context"},

      {"user is a number", R"({"command":["config","show"],"params":{"user":42}})", true, 400,
       "INVALID_PARAMS", "WARN", "User param is not a string: user=alice"},
      {"user is null", R"({"command":["config","show"],"params":{"user":null}})", true, 400,
       "INVALID_PARAMS", "WARN", "User param is not a string: user=alice"},
      {"user with a blank", R"({"command":["config","show"],"params":{"user":"bob smith"}})", true,
       403, "Unauthorized", "WARN",
       "Invalid characters in user param: user=alice attempted with invalid user param"},
      {"another user", R"({"command":["config","show"],"params":{"user":"bob"}})", true, 401,
       "Unauthorized", "WARN",
       "User impersonation attempt: user=alice tried to impersonate user=bob"},
      {"another user on an unpinned command",
       R"({"command":["get-package-versions"],"params":{"user":"bob"}})", true, 401, "Unauthorized",
       "WARN", "tried to impersonate user=bob"},
      {"user check comes before the allowlist",
       R"({"command":["rm","-rf"],"params":{"user":"bob"}})", true, 401, "Unauthorized", "WARN",
       "impersonate"},
      {"last repeated user counts",
       R"({"command":["config","show"],"params":{"user":"alice","user":"bob"}})", true, 401,
       "Unauthorized", "WARN", "impersonate user=bob"},

      {"unknown command", R"({"command":["malware","delete"]})", true, 403, "Unauthorized", "WARN",
       "Command not in allowlist: user=alice attempted command=malware delete"},
      {"extra word", R"({"command":["malware","read","x"]})", true, 403, "Unauthorized", "WARN",
       "attempted command=malware read x"},
      {"words split differently", R"({"command":["malware read x"]})", true, 403, "Unauthorized",
       "WARN", "attempted command=malware read x"},
      {"no command", R"({"params":{}})", true, 403, "Unauthorized", "WARN",
       "Command not in allowlist: user=alice attempted command="},
      {"null body", "null", true, 403, "Unauthorized", "WARN", "Command not in allowlist"},
      {"a later null command replaces an earlier one",
       R"({"command":["malware","read"],"command":null})", true, 403, "Unauthorized", "WARN",
       "Command not in allowlist: user=alice attempted command="},
      {"a number too large for a double in params",
       R"({"command":["malware","read"],"params":{"n":1e400}})", true, 400, "INVALID_PARAMS",
       "DEBUG", "Invalid request body: "},
      {"letter case of words counts", R"({"command":["Config","show"]})", true, 403, "Unauthorized",
       "WARN", "command=Config show"},

      {"path outside the site", R"({"command":["malware","read"],"params":{"path":"/home/bob/x"}})",
       true, 403, "Unauthorized", "WARN",
       "Path validation failed: user=alice attempted to access path=/home/bob/x outside "
       "site_path=/home/alice/public_html"},
      {"path climbing out",
       R"({"command":["malware","read"],"params":{"path":"/home/alice/public_html/../.ssh/id"}})",
       true, 403, "Unauthorized", "WARN", "Path validation failed"},
      {"path sibling prefix",
       R"({"command":["malware","read"],"params":{"path":"/home/alice/public_html2/x"}})", true,
       403, "Unauthorized", "WARN", "Path validation failed"},
      // A reader of C strings would see the site's parent, .ssh or .env.
      {"NUL after ..",
       R"({"command":["malware","read"],"params":{"path":"/home/alice/public_html/..\u0000"}})",
       true, 403, "Unauthorized", "WARN",
       R"(attempted to access path=/home/alice/public_html/..\x00 outside)"},
      {"NUL after .ssh",
       R"({"command":["malware","read"],"params":{"path":"/home/alice/public_html/.ssh\u0000/id_rsa"}})",
       true, 403, "Unauthorized", "WARN",
       R"(path=/home/alice/public_html/.ssh\x00/id_rsa outside)"},
      {"NUL after .env",
       R"({"command":["malware","read"],"params":{"path":"/home/alice/public_html/.env\u0000"}})",
       true, 403, "Unauthorized", "WARN", "Path validation failed"},
      {"path is a number", R"({"command":["malware","read"],"params":{"path":42}})", true, 403,
       "Unauthorized", "WARN", "attempted to access path=42 outside"},
      {"path is an array",
       R"({"command":["malware","read"],"params":{"path":["/home/alice/public_html"]}})", true, 403,
       "Unauthorized", "WARN", R"(attempted to access path=["/home/alice/public_html"] outside)"},
      {"path is null", R"({"command":["malware","read"],"params":{"path":null}})", true, 403,
       "Unauthorized", "WARN", "attempted to access path=null outside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops what earlier cases logged. Many cases expect the same fragment, so an older line could
    // otherwise satisfy this one.
    newLog();
    Outcome o = run(c.body, c.claims);
    // The main point of a refusal: a correct status would be worth little if the command had been
    // handed on as well.
    EXPECT_FALSE(o.reachedAgent);
    EXPECT_EQ(o.status, c.status);
    // Compared whole, so the caller learns just the word. The reason, such as the path or the
    // other user's name, belongs in the log line.
    EXPECT_EQ(o.body, c.word + "\n");
    EXPECT_EQ(o.headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(o.headers.get("X-Content-Type-Options"), "nosniff");
    // Kept in a variable because reading consumes the text, and it is needed twice: for the check
    // and for the failure message.
    std::string log = newLog();
    EXPECT_TRUE(hasLine(log, c.level, c.log)) << c.level << " " << c.log << "\n" << log;
  }
}

// Shows how params are rewritten on the way to the agent. A command with needUser gets the token's
// user, and one with needFiltering gets the token's site as site_search, overwriting what was
// sent: `{"site_search":"/","limit":50}` leaves as limit 50, the site path and user alice. An
// unpinned command keeps its params and gains nothing.
TEST_F(PolicyTest, AdmittedRequestsAreForwardedPinnedToTheToken) {
  struct Case {
    const char* name;
    std::string body;
    // A list, not joined text, because the word boundaries matter: `["malware read"]` matches the
    // allowlist entry of that text, yet has to arrive as one word and not as two.
    std::vector<std::string> command;
    std::string params;  // the forwarded params as compact JSON with sorted keys
  };
  std::vector<Case> cases = {
      {"path inside the site gets the user added",
       R"({"command":["malware","read"],"params":{"path":"/home/alice/public_html/wp-config.php"}})",
       {"malware", "read"},
       R"({"path":"/home/alice/public_html/wp-config.php","user":"alice"})"},
      {"the site path itself",
       R"({"command":["malware","read"],"params":{"path":"/home/alice/public_html"}})",
       {"malware", "read"},
       R"({"path":"/home/alice/public_html","user":"alice"})"},
      {"no path to check",
       R"({"command":["malware","read"]})",
       {"malware", "read"},
       R"({"user":"alice"})"},
      {"one word with a blank is forwarded as one word",
       R"({"command":["malware read"],"params":{}})",
       {"malware read"},
       R"({"user":"alice"})"},
      {"the token's own user passes",
       R"({"command":["config","show"],"params":{"user":"alice"}})",
       {"config", "show"},
       R"({"user":"alice"})"},
      {"unpinned command gets no user",
       R"({"command":["get-package-versions"]})",
       {"get-package-versions"},
       R"({})"},
      {"unpinned command keeps a path and a site_search as sent",
       R"({"command":["get-package-versions"],"params":{"path":"/etc","site_search":"/"}})",
       {"get-package-versions"},
       R"({"path":"/etc","site_search":"/"})"},
      {"site_search replaced by the token's site",
       R"({"command":["proactive","list"],"params":{"site_search":"/","limit":50}})",
       {"proactive", "list"},
       R"({"limit":50,"site_search":"/home/alice/public_html","user":"alice"})"},
      {"site_search added",
       R"({"command":["wordpress-plugin","list-incidents"]})",
       {"wordpress-plugin", "list-incidents"},
       R"({"site_search":"/home/alice/public_html","user":"alice"})"},
      {"null params become an empty object",
       R"({"command":["config","show"],"params":null})",
       {"config", "show"},
       R"({"user":"alice"})"},
      {"top-level keys in another case",
       R"({"Command":["config","show"],"PARAMS":{"a":1}})",
       {"config", "show"},
       R"({"a":1,"user":"alice"})"},
      {"last repeated top-level key counts",
       R"({"command":["rm"],"params":{"a":1},"command":["config","show"]})",
       {"config", "show"},
       R"({"a":1,"user":"alice"})"},
      {"a later null params empties the earlier one",
       R"({"command":["config","show"],"params":{"a":1},"params":null})",
       {"config", "show"},
       R"({"user":"alice"})"},
      {"an unknown top-level key is ignored, even with a number too large for a double",
       R"({"command":["config","show"],"extra":1e400})",
       {"config", "show"},
       R"({"user":"alice"})"},
      {"only the first JSON value is read",
       R"({"command":["config","show"]} trailing {)",
       {"config", "show"},
       R"({"user":"alice"})"},
      {"repeated user: the agent sees only the checked one",
       R"({"command":["get-package-versions"],"params":{"user":"bob","user":"alice"}})",
       {"get-package-versions"},
       R"({"user":"alice"})"},
      {"nested values pass unchanged",
       R"({"command":["uam","add"],"params":{"rule":{"z":[1,2.5,"<x>"],"a":{"User":"not top level"}}}})",
       {"uam", "add"},
       R"({"rule":{"a":{"User":"not top level"},"z":[1,2.5,"\u003cx\u003e"]},"user":"alice"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run(c.body);
    // ASSERT leaves the test at the first request that is refused, since comparing an empty
    // `forwarded` would only add noise. Status and body in the message tell which check refused
    // it.
    ASSERT_TRUE(o.reachedAgent) << o.status << " " << o.body;
    EXPECT_EQ(o.forwarded.Command, c.command);
    EXPECT_EQ(paramsJSON(o.forwarded), c.params);
  }
}

// The caller sends only n, but the "RPC request" line lists site_search and user too. That line
// therefore has to be logged after the params are pinned, and shows what the agent receives.
TEST_F(PolicyTest, AdmittedRequestLogsItsStepsAtDebugLevel) {
  newLog();
  Outcome o = run(R"({"command":["malware","malicious","list"],"params":{"n":1}})");
  ASSERT_TRUE(o.reachedAgent);
  std::string log = newLog();
  // Each text is looked up in the whole log, so neither the order of the three lines nor their
  // level is checked here.
  for (const char* want :
       {"User alice validation required for command: malware malicious list",
        "Site search /home/alice/public_html validation required for command: malware "
        "malicious list",
        "RPC request: {[malware malicious list] map[n:1 site_search:/home/alice/public_html "
        "user:alice]}"}) {
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  }
  // A second request is needed because `malware malicious list` has no path validation; `malware
  // read` is the command that has it.
  newLog();
  ASSERT_TRUE(run(R"({"command":["malware","read"],"params":{"path":"/home/alice/public_html"}})")
                  .reachedAgent);
  EXPECT_NE(newLog().find("Path validation required for command: malware read"), std::string::npos);
}

// Caller text in a log line cannot start a new line of its own.
TEST_F(PolicyTest, CallerTextCannotSplitLogLines) {
  struct Case {
    std::string body;
    // A raw string, so `\n` here is a backslash and an "n", the form expected in the log. The same
    // two characters in `body` become a real newline once the JSON is parsed.
    std::string escaped;
  };
  // One text reaches the log through the allowlist refusal, the other through the path refusal.
  // Written unescaped, the first would put `INFO`, a tab and `forged` at the start of a line.
  std::vector<Case> cases = {
      {R"({"command":["x\nINFO\tforged"]})", R"(command=x\nINFO\tforged)"},
      {R"({"command":["malware","read"],"params":{"path":"/home/bob\n\tforged"}})",
       R"(path=/home/bob\n\tforged outside)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    newLog();
    Outcome o = run(c.body);
    EXPECT_FALSE(o.reachedAgent);
    std::string log = newLog();
    EXPECT_NE(log.find(c.escaped), std::string::npos) << log;
    // Every line is a whole entry: time, tab, level word, tab, message.
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
      size_t tab = line.find('\t');
      ASSERT_NE(tab, std::string::npos) << line;
      // For "T, tab, WARN, tab, message" the tabs are at 1 and 6, so this takes 6 - 1 - 1 = 4
      // characters from position 2: "WARN". Without a second tab the count becomes huge and substr
      // stops at the end of the line.
      std::string level = line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1);
      // A split line fails here: in `INFO`, tab, `forged` the second column would start with
      // "forged", which is neither word.
      EXPECT_TRUE(level == "DEBUG" || level == "WARN") << line;
    }
  }
}

// A refusal copies at most a bounded piece of each caller text into its line, however large.
TEST_F(PolicyTest, CallerTextInLogLinesIsBounded) {
  // 5 << 20 is 5,242,880 characters. Being all letters, the text passes the character check on
  // user names and gets as far as the impersonation line, which is the one to be measured.
  const std::string big(5 << 20, 'a');       // a well-formed user name, too
  // The texts differ in length from case to case, so only the fixed start of the marker is
  // searched for, not the number.
  const std::string mark = "\xE2\x80\xA6(";  // …(N bytes) follows the kept part
  struct Case {
    const char* name;
    std::string body;
    // Ends in a few of the repeated letters, to show that the beginning of the text is kept and
    // the cut comes later.
    std::string fragment;  // a piece of the line that carries the cut text
  };
  // Four cases are refusals, each logged by a different check. The last is admitted, so its text
  // appears in the debug line that lists the forwarded params.
  const std::vector<Case> cases = {
      {"path", R"({"command":["malware","read"],"params":{"path":"/x/)" + big + R"("}})",
       "attempted to access path=/x/aaa"},
      {"command", R"({"command":["x)" + big + R"("]})", "attempted command=xaaa"},
      {"user", R"({"command":["config","show"],"params":{"user":")" + big + R"("}})",
       "impersonate user=aaa"},
      {"key", R"({"command":["config","show"],"params":{"\u0000)" + big + R"(":1}})",
       "got=\"\\x00aaa"},
      {"admitted parameter", R"({"command":["config","show"],"params":{"v":")" + big + R"("}})",
       "RPC request: {[config show] map[user:alice v:aaa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    newLog();
    // The outcome is dropped on purpose, as the cases do not share one: only the log matters here.
    run(c.body);
    const std::string log = newLog();
    // Failure messages are cut as well, since an unbounded line would print megabytes.
    EXPECT_NE(log.find(c.fragment), std::string::npos) << log.substr(0, 2000);
    bool marked = false;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      // The limit holds for the whole entry, with time, level and fixed wording, and for each line
      // the request logs, not just the one with the fragment.
      EXPECT_LT(line.size(), 1024u) << line.substr(0, 200);
      // Stays true once set: one marked line is enough, as other lines of the request may carry no
      // caller text.
      marked = marked || line.find(mark) != std::string::npos;
    }
    EXPECT_TRUE(marked) << log.substr(0, 2000);
  }
}

TEST(AllowlistTest, HasTheTwentyNineCommandsWithTheirFlags) {
  const auto& cmds = allowedCommands();
  // Spot checks of each flag combination; the table itself is data.
  struct Case {
    const char* text;
    // In the order needUser, needFiltering, needPathValidation.
    bool user, filter, path;
  };
  for (Case c :
       {Case{"get-package-versions", false, false, false}, Case{"malware read", true, false, true},
        Case{"malware malicious list", true, true, false},
        Case{"proactive list", true, true, false},
        Case{"wordpress-plugin list-incidents", true, true, false},
        Case{"uam service visibility get", true, false, false}}) {
    // The table is keyed by the command words joined with single blanks, so a lookup takes the
    // full text. ASSERT is needed because the lines below dereference the iterator.
    auto it = cmds.find(c.text);
    ASSERT_NE(it, cmds.end()) << c.text;
    EXPECT_EQ(it->second.needUser, c.user) << c.text;
    EXPECT_EQ(it->second.needFiltering, c.filter) << c.text;
    EXPECT_EQ(it->second.needPathValidation, c.path) << c.text;
  }
  // Together with the totals below, this makes any command added or removed fail the test until
  // the numbers are updated on purpose.
  EXPECT_EQ(cmds.size(), 29u);
  // Each bool adds 0 or 1. With the spot checks above, the totals settle the whole table: `malware
  // read` is the only path-checked command, the three filtered ones are those listed, and
  // `get-package-versions` is the only one without a user. A new command that forgets needUser
  // raises `unpinned` to 2.
  int pathChecked = 0, filtered = 0, unpinned = 0;
  for (const auto& [text, c] : cmds) {
    pathChecked += c.needPathValidation;
    filtered += c.needFiltering;
    unpinned += !c.needUser;
  }
  EXPECT_EQ(pathChecked, 1);
  EXPECT_EQ(filtered, 3);
  EXPECT_EQ(unpinned, 1);
}

}  // namespace
}  // namespace kap::agent
