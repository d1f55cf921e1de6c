// agent-sim: a stand-in for the security agent daemon, for development runs and tests. It listens
// on a Unix stream socket, serves any number of connections at once, keeps them open, and answers
// every request line with one JSON line. Options make it misbehave in the ways tests need.
//
// It deliberately uses Boost.JSON directly rather than the service's own JSON code, so that tests
// through it see the service's wire output with an independent reader.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace asio = boost::asio;
namespace json = boost::json;
using asio::local::stream_protocol;

namespace {

// Printed to stdout with exit status 0 for --help, and to stderr with status 2 when parseArgs
// returns false. The mode names here are matched by the table in parseMode, so a new mode has to
// be added in both places and in the switch of Session::answer.
const char* const kUsage = R"(usage: agent-sim --socket PATH [options]

A stand-in security agent: listens on the Unix stream socket PATH and answers each request line
({"command":[words...],"params":{...}}) with one JSON line. Prints "agent-sim listening on PATH"
when ready; SIGTERM or SIGINT ends it and removes the socket file.

Behaviour of every reply:
  --mode MODE         ok          plausible replies for the allowlisted commands (default)
                      close       read the request, close the connection without answering
                      silent      read the request, never answer (connection stays open)
                      partial     write half a reply without its line feed, then close
                      two-lines   answer with the reply line followed by a second line
                      garbage     answer with a line that is not JSON
                      non-object  answer with a JSON array
                      null        answer with the JSON value null
                      long        answer with one object line of --long-bytes bytes
  --delay-ms N        wait N milliseconds before each answer
  --long-bytes N      size of the line in mode long (default 4194304)
  --echo-request      object replies carry the request: "request" (parsed) and "request_line"
                      (the exact bytes received, without the line feed)
  --close-after N     close each connection after answering N requests on it
  --control           honour a parameter "agent_sim" of a request, an object with "mode",
                      "delay_ms" and "long_bytes" that override the options for that request

Connection problems:
  --refuse            create the socket file but never listen: every connection is refused
  --socket-mode OCT   chmod the socket file to OCT (e.g. 000) once it is listening

The command "agent-sim stats" (not an allowlisted command; send it directly) answers
{"accepts":N,"open":N,"peak_open":N,"requests":N}: connections accepted and open now, the most
connections open at once among those that carried another command, and request lines read. The
connection asking counts in accepts, open and requests.
  --help              this text
)";

enum class Mode { Ok, Close, Silent, Partial, TwoLines, Garbage, NonObject, Null, Long };

// An unknown name gives nullopt, and the callers differ in what they do with it: parseArgs reports
// an error, while applyControl keeps the mode already in force. The map can use string_view keys
// because they point at string literals.
std::optional<Mode> parseMode(std::string_view s) {
  static const std::map<std::string_view, Mode> modes = {{"ok", Mode::Ok},
                                                         {"close", Mode::Close},
                                                         {"silent", Mode::Silent},
                                                         {"partial", Mode::Partial},
                                                         {"two-lines", Mode::TwoLines},
                                                         {"garbage", Mode::Garbage},
                                                         {"non-object", Mode::NonObject},
                                                         {"null", Mode::Null},
                                                         {"long", Mode::Long}};
  auto it = modes.find(s);
  if (it == modes.end()) return std::nullopt;
  return it->second;
}

// Filled once by parseArgs and then shared by reference with the sessions. The mode, delay and
// line size are defaults that one request can override under --control.
struct Options {
  std::string socketPath;
  Mode mode = Mode::Ok;
  long delayMs = 0;
  size_t longBytes = 4 * 1024 * 1024;
  bool echoRequest = false;
  // 0 means no limit.
  long closeAfter = 0;
  bool control = false;
  bool refuse = false;
  // When empty, main skips the chmod and the socket file keeps the permissions it got from bind.
  std::optional<mode_t> socketMode;
};

// Counters shared by the accept loop and the sessions. The accept loop raises accepts and open,
// and Session::run lowers open and working when its connection ends. accepts, requests and
// peakWorking only grow.
struct Stats {
  std::atomic<uint64_t> accepts{0}, open{0}, requests{0};
  // Connections that carried a command other than "agent-sim stats": open now, most at once.
  std::atomic<uint64_t> working{0}, peakWorking{0};

  // Raises the peak to the new count unless it is already as high. A failed exchange reloads peak,
  // so the loop ends once the value is stored or a larger one is found. With working at 2 and a
  // peak of 2, a new connection makes both 3; if one then ends and another starts, now is 3 again
  // and the peak stays.
  void startedWork() {
    uint64_t now = ++working;
    uint64_t peak = peakWorking.load();
    while (now > peak && !peakWorking.compare_exchange_weak(peak, now)) {
    }
  }
};

// What one request gets.
struct Behaviour {
  Mode mode;
  long delayMs;
  size_t longBytes;
};

// A missing key and a value that is not a string both give the fallback, so "user": 5 reads as if
// no user had been sent.
std::string paramText(const json::object& params, std::string_view key, std::string fallback) {
  if (auto* v = params.if_contains(key); v && v->is_string()) return std::string(v->as_string());
  return fallback;
}

int64_t nowSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Plausible answers of our own design for the allowlisted command texts. The service passes
// them through unchanged, so only their shape as one JSON object matters.
json::object replyFor(const std::string& cmd, const json::object& params) {
  // Both stay empty when the request lacks them, and the replies below then carry empty strings
  // rather than leaving the key out.
  const std::string user = paramText(params, "user", "");
  const std::string site = paramText(params, "site_search", "");
  json::object data;
  if (cmd == "backup-systems status") {
    data = {{"backup_system", "none"}, {"enabled", false}, {"last_backup", nullptr}};
  } else if (cmd == "config show") {
    data = {{"config",
             {{"MALWARE_SCANNING", {{"default_action", "notify"}, {"enable_scan_inotify", true}}},
              {"PROACTIVE_DEFENCE", {{"mode", "LOG"}}}}}};
  } else if (cmd == "feature-management get") {
    data = {{"features", {{"av", true}, {"proactive", true}, {"uam", false}}}, {"user", user}};
  } else if (cmd == "get-package-versions") {
    data = {{"agent", "8.1.4-2"}, {"signatures", "2026.12.15-1"}, {"engine", "3.9.0"}};
  } else if (cmd == "malware malicious diff") {
    data = {{"diff", json::array{}}, {"user", user}};
  } else if (cmd == "malware malicious list") {
    json::array items;
    // A site_search value replaces the home directory as the path prefix: user "bob" alone gives
    // /home/bob/wp-content/x.php, while site "/srv/a" gives /srv/a/wp-content/x.php.
    items.push_back({{"id", 1},
                     {"file", (site.empty() ? "/home/" + user : site) + "/wp-content/x.php"},
                     {"type", "SMW-INJ-04"},
                     {"status", "found"},
                     {"created", 1765800000}});
    data = {{"items", items}, {"max_count", 1}, {"site_search", site}};
  } else if (cmd == "malware on-demand list-user" || cmd == "malware on-demand status-user") {
    data = {{"status", "stopped"}, {"user", user}, {"scan_id", nullptr}};
  } else if (cmd == "malware read") {
    data = {{"path", paramText(params, "path", "")},
            {"content", "<?php echo 'hello';\n"},
            {"encoding", "utf-8"}};
  } else if (cmd == "malware user list") {
    data = {{"items", json::array{{{"username", user}, {"infected", 0}, {"scan_status", "ok"}}}},
            {"max_count", 1}};
  } else if (cmd == "mykorvane status") {
    data = {{"license", "active"}, {"user", user}};
  } else if (cmd == "permissions list") {
    data = {{"permissions", {{"malware", "read"}, {"proactive", "read"}}}, {"user", user}};
  } else if (cmd == "proactive details" || cmd == "proactive ignore list") {
    data = {{"items", json::array{}}, {"user", user}};
  } else if (cmd == "proactive list") {
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
    // space is part of it: a bare "uam" falls through to the unknown command reply.
    data = {{"items", json::array{}}, {"max_count", 0}, {"site_search", site}};
  } else if (cmd.rfind("uam ", 0) == 0) {
    // substr(4) drops "uam ", so "uam counters" has the section "counters". That one command then
    // has its data replaced as a whole by the next line, leaving neither section nor items.
    data = {{"section", cmd.substr(4)}, {"user", user}, {"items", json::array{}}};
    if (cmd == "uam counters") data = {{"blocked", 0}, {"allowed", 12}, {"user", user}};
  } else if (cmd == "wordpress-plugin list-incidents") {
    data = {{"incidents", json::array{}}, {"site_search", site}};
  } else if (cmd == "wordpress-plugin list-sites") {
    data = {
        {"sites", json::array{{{"path", "/home/" + user + "/public_html"}, {"version", "6.7"}}}}};
  } else if (cmd.rfind("wordpress-plugin rules ", 0) == 0) {
    data = {{"rules", json::array{}}, {"user", user}};
  } else {
    // Returns early, so an error reply has messages but no timestamp or data. A request without
    // usable command words also ends here, with an empty name after the colon.
    return {{"result", "error"}, {"messages", json::array{"Unknown command: " + cmd}}};
  }
  return {{"result", "success"}, {"timestamp", nowSeconds()}, {"data", data}};
}

// Serves one connection, one request at a time: run reads a line, answer replies to it, and only
// then is the next line taken. A delay therefore holds back later requests on the same connection
// but not those on others, since waiting suspends only this coroutine.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(stream_protocol::socket sock, const Options& opts, Stats& stats)
      : sock_(std::move(sock)), opts_(opts), stats_(stats) {}

  asio::awaitable<void> run() {
    // Held in the coroutine frame, this reference keeps the session alive across the suspensions
    // below.
    auto self = shared_from_this();
    std::string buf;
    long answered = 0;
    try {
      for (;;) {
        // The returned count includes the line feed, but buf may already hold bytes of the next
        // request. With "a\nbc" in buf, n is 2, line becomes "a", and erasing 2 bytes leaves "bc"
        // for the next round. If the peer closes in the middle of a line, the read throws and the
        // unfinished line is neither counted nor answered.
        size_t n = co_await asio::async_read_until(sock_, asio::dynamic_buffer(buf), '\n',
                                                   asio::use_awaitable);
        std::string line = buf.substr(0, n - 1);
        buf.erase(0, n);
        stats_.requests++;
        // False comes from the modes that end the connection, so such a request does not count
        // towards closeAfter.
        if (!co_await answer(line)) break;
        // With closeAfter 2, the first answer makes answered 1 and the loop goes on; the second
        // makes it 2 and ends the connection after its reply has been written.
        if (opts_.closeAfter > 0 && ++answered >= opts_.closeAfter) break;
      }
    } catch (const boost::system::system_error&) {
      // peer gone or we are shutting down
    }
    // Reached both after a break and after a caught socket error, so the counters are lowered in
    // either case. Passing ec keeps a failing close from throwing past them.
    boost::system::error_code ec;
    sock_.close(ec);
    stats_.open--;
    if (working_) stats_.working--;
  }

 private:
  // Returns false when the connection must end.
  asio::awaitable<bool> answer(const std::string& line) {
    // A fresh copy for each request, so what applyControl changes does not carry over to the next
    // one.
    Behaviour b{opts_.mode, opts_.delayMs, opts_.longBytes};
    json::value request;
    boost::system::error_code ec;
    // With an error code, bad JSON is reported rather than thrown. The line still gets an error
    // reply, and in mode ok the connection stays usable.
    request = json::parse(line, ec);
    std::string cmd;
    json::object params;
    bool wellFormed = !ec && request.is_object();
    if (wellFormed) {
      const auto& o = request.as_object();
      if (auto* c = o.if_contains("command"); c && c->is_array()) {
        for (const auto& w : c->as_array()) {
          // Words that are not strings are skipped, and the rest are joined by single spaces:
          // ["malware", 5, "read"] becomes "malware read".
          if (!w.is_string()) continue;
          if (!cmd.empty()) cmd += ' ';
          cmd += std::string(w.as_string());
        }
      }
      if (auto* p = o.if_contains("params"); p && p->is_object()) params = p->as_object();
      if (opts_.control) applyControl(params, b);
    }

    // Done before the delay, so a stats query on another connection already sees this one in the
    // peak while it waits. A malformed line leaves cmd empty and so counts as work too.
    if (!working_ && cmd != "agent-sim stats") {
      working_ = true;
      stats_.startedWork();
    }

    if (b.delayMs > 0) {
      asio::steady_timer t(sock_.get_executor());
      t.expires_after(std::chrono::milliseconds(b.delayMs));
      co_await t.async_wait(asio::use_awaitable);
    }

    json::object reply;
    // The counters are read after the delay. The stats reply still passes through the mode switch
    // below, so under --mode silent it is withheld too, unless --control is on and the request
    // overrides the mode.
    if (cmd == "agent-sim stats") {
      reply = {{"accepts", stats_.accepts.load()},
               {"open", stats_.open.load()},
               {"peak_open", stats_.peakWorking.load()},
               {"requests", stats_.requests.load()}};
    } else if (!wellFormed) {
      reply = {{"result", "error"}, {"messages", json::array{"Invalid JSON request"}}};
    } else {
      reply = replyFor(cmd, params);
    }
    if (opts_.echoRequest) {
      // request is the value as parsed, so an "agent_sim" parameter shows up in the echo as well.
      // A line that is not a JSON object gives null here, while request_line still shows its text.
      reply["request"] = wellFormed ? request : json::value(nullptr);
      reply["request_line"] = line;
    }

    std::string out;
    switch (b.mode) {
      case Mode::Close:
        co_return false;
      case Mode::Silent:
        // waitForever ends only by an exception from the read, which passes through here to the
        // handler in run.
        co_await waitForever();
        co_return false;
      case Mode::Partial: {
        std::string s = json::serialize(reply);
        // For an 80-byte reply, 40 bytes are sent. Returning false then makes run close the
        // socket, so the peer sees the end of the stream in the middle of the object.
        out = s.substr(0, s.size() / 2);
        co_await asio::async_write(sock_, asio::buffer(out), asio::use_awaitable);
        co_return false;
      }
      case Mode::Garbage:
        out = "this is not JSON {\n";
        break;
      case Mode::NonObject:
        out = "[1,2,3]\n";
        break;
      case Mode::Null:
        out = "null\n";
        break;
      case Mode::Long: {
        std::string s = json::serialize(reply);  // ends with '}'
        const std::string head = R"({"filler":")";
        const std::string tail = "\",\"reply\":" + s + "}";
        // The 1 stands for the line feed, so the size covers the whole line. head is 11 bytes and
        // tail is 11 plus the reply: with a 50-byte reply and longBytes 100, fill is 100 - 11 - 61
        // - 1 = 27. The comparison comes first because the unsigned subtraction would wrap; a size
        // too small for the frame gives no filler and a line longer than asked for.
        size_t fill = b.longBytes > head.size() + tail.size() + 1
                          ? b.longBytes - head.size() - tail.size() - 1
                          : 0;
        out = head + std::string(fill, 'x') + tail + "\n";
        break;
      }
      case Mode::TwoLines:
        // Both lines go out in a single write, so the second may already be in the peer's buffer
        // when it has read the first.
        out = json::serialize(reply) + "\n" +
              json::serialize(json::object{{"result", "success"}, {"second_line", true}}) + "\n";
        break;
      case Mode::Ok:
        out = json::serialize(reply) + "\n";
        break;
    }
    co_await asio::async_write(sock_, asio::buffer(out), asio::use_awaitable);
    co_return true;
  }

  // Each key is optional and taken on its own; one of the wrong type, or an unknown mode name,
  // leaves that setting as it was. params is not changed.
  static void applyControl(json::object& params, Behaviour& b) {
    auto* c = params.if_contains("agent_sim");
    if (!c || !c->is_object()) return;
    const auto& o = c->as_object();
    if (auto* m = o.if_contains("mode"); m && m->is_string()) {
      if (auto mode = parseMode(std::string(m->as_string()))) b.mode = *mode;
    }
    if (auto* d = o.if_contains("delay_ms"); d && d->is_number()) {
      // A JSON number may be held as a signed, unsigned or floating-point value, and converting
      // through double accepts all three. The cast drops a fraction, so 1.9 becomes 1.
      b.delayMs = static_cast<long>(d->to_number<double>());
    }
    if (auto* l = o.if_contains("long_bytes"); l && l->is_number()) {
      b.longBytes = static_cast<size_t>(l->to_number<double>());
    }
  }

  // Holds the connection open until the peer closes it or we shut down.
  asio::awaitable<void> waitForever() {
    char c;
    // Bytes that arrive are thrown away, so further requests sent on this connection are not
    // counted. The peer closing makes the read throw, which ends the loop.
    for (;;) co_await sock_.async_read_some(asio::buffer(&c, 1), asio::use_awaitable);
  }

  stream_protocol::socket sock_;
  // Both references point to objects in main, which must outlive the session.
  const Options& opts_;
  Stats& stats_;
  // Set at most once per connection, by its first command other than stats. It tells run whether
  // there is a working count to give back.
  bool working_ = false;
};

// Returning false makes main print the usage text and exit with 2. A missing or malformed number
// exits with 2 directly, without that text. When an option is repeated, the last one wins.
bool parseArgs(int argc, char** argv, Options& o) {
  auto need = [&](int& i) -> const char* {
    if (i + 1 >= argc) {
      std::cerr << "agent-sim: " << argv[i] << " needs a value\n";
      std::exit(2);
    }
    // Moves the caller's index onto the value, so the option loop does not read it as an option of
    // its own.
    return argv[++i];
  };
  auto number = [&](int& i) -> long {
    // Taken before need moves the index, so that the message names the option and not its value.
    const char* name = argv[i];
    const char* v = need(i);
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    // An empty string is caught by its first character and "12x" by the character where strtol
    // stopped.
    if (*v == '\0' || *end != '\0' || n < 0) {
      std::cerr << "agent-sim: " << name << " needs a non-negative number, got " << v << "\n";
      std::exit(2);
    }
    return n;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      std::exit(0);
    } else if (a == "--socket") {
      o.socketPath = need(i);
    } else if (a == "--mode") {
      const char* v = need(i);
      auto m = parseMode(v);
      if (!m) {
        std::cerr << "agent-sim: unknown mode " << v << "\n";
        return false;
      }
      o.mode = *m;
    } else if (a == "--delay-ms") {
      o.delayMs = number(i);
    } else if (a == "--long-bytes") {
      o.longBytes = static_cast<size_t>(number(i));
    } else if (a == "--echo-request") {
      o.echoRequest = true;
    } else if (a == "--close-after") {
      o.closeAfter = number(i);
    } else if (a == "--control") {
      o.control = true;
    } else if (a == "--refuse") {
      o.refuse = true;
    } else if (a == "--socket-mode") {
      const char* v = need(i);
      char* end = nullptr;
      long m = std::strtol(v, &end, 8);
      // Read in base 8, so "660" is 6*64 + 6*8 = 432, and "8" is rejected because strtol stops at
      // it. 07777 is the limit: nine permission bits plus set-user-ID, set-group-ID and sticky.
      if (*v == '\0' || *end != '\0' || m < 0 || m > 07777) {
        std::cerr << "agent-sim: --socket-mode needs an octal mode, got " << v << "\n";
        return false;
      }
      o.socketMode = static_cast<mode_t>(m);
    } else {
      std::cerr << "agent-sim: unknown option " << a << "\n";
      return false;
    }
  }
  if (o.socketPath.empty()) {
    std::cerr << "agent-sim: --socket PATH is required\n";
    return false;
  }
  return true;
}

// Removes a stale socket file left by an earlier run; anything else at the path is kept.
void removeStaleSocket(const std::string& path) {
  // bind fails if the path exists, so an old socket has to go first. lstat does not follow
  // symbolic links, so a link to a socket is kept; for that or a regular file, bind then fails and
  // main exits with 1.
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
}

asio::awaitable<void> acceptLoop(stream_protocol::acceptor& acc, const Options& opts,
                                 Stats& stats) {
  for (;;) {
    // as_tuple delivers the error as a value instead of throwing it, so a failed accept does not
    // end the loop.
    auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted || !acc.is_open()) co_return;
    if (ec) continue;  // e.g. out of descriptors for a moment
    // Counted before the session starts, so a stats request sees its own connection in accepts and
    // open.
    stats.accepts++;
    stats.open++;
    auto s = std::make_shared<Session>(std::move(sock), opts, stats);
    asio::co_spawn(acc.get_executor(), s->run(), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  if (!parseArgs(argc, argv, opts)) {
    std::cerr << kUsage;
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);

  asio::io_context io;
  Stats stats;
  removeStaleSocket(opts.socketPath);

  stream_protocol::acceptor acc(io);
  stream_protocol::socket refused(io);
  try {
    // Inside the try because a path too long for a Unix socket address makes this constructor
    // throw.
    stream_protocol::endpoint ep(opts.socketPath);
    if (opts.refuse) {
      // Bound but never listening: the file exists and every connect is refused.
      refused.open();
      refused.bind(ep);
    } else {
      acc.open();
      acc.bind(ep);
      acc.listen(asio::socket_base::max_listen_connections);
    }
  } catch (const boost::system::system_error& e) {
    std::cerr << "agent-sim: cannot listen on " << opts.socketPath << ": " << e.code().message()
              << "\n";
    return 1;
  }
  // Comes before the ready line, so whoever waits for that line finds the final permissions in
  // place.
  if (opts.socketMode && chmod(opts.socketPath.c_str(), *opts.socketMode) != 0) {
    std::cerr << "agent-sim: chmod " << opts.socketPath << ": " << std::strerror(errno) << "\n";
    unlink(opts.socketPath.c_str());
    return 1;
  }

  // Registered before the ready line is printed, so a signal sent in response to it is already
  // handled. The pending wait also keeps io.run from returning under --refuse, where no accept
  // loop is started.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    boost::system::error_code ignored;
    acc.close(ignored);
    refused.close(ignored);
    // Makes io.run return without waiting for open connections, so a silent or delayed session
    // does not hold up the exit.
    io.stop();
  });
  if (acc.is_open()) asio::co_spawn(io, acceptLoop(acc, opts, stats), asio::detached);

  // endl flushes, so a parent reading through a pipe gets the line at once. Connections made
  // before io.run starts accepting wait in the listen queue.
  std::cout << "agent-sim listening on " << opts.socketPath << std::endl;
  io.run();
  // Closing a Unix socket does not remove its file, so it is deleted here.
  unlink(opts.socketPath.c_str());
  std::cout << "agent-sim stopped: " << stats.accepts.load() << " connections accepted, "
            << stats.requests.load() << " requests" << std::endl;
  return 0;
}
