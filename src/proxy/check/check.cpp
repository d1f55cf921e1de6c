/*
 * Gathers problems with a loaded configuration as lines of text and turns them into a printed
 * report and an exit status. Each helper looks at one kind of input and appends to the same list,
 * so one fault does not hide those of the other inputs, and an empty list is the only sign of
 * success. The helpers read files and test permissions but open nothing for writing. Text from
 * settings and files goes through quote or logSafe before it enters most lines.
 */
#include "proxy/check/check.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/base/files.h"
#include "common/base/strfmt.h"
#include "common/base/text.h"
#include "common/json/json.h"
#include "common/logger/outputs.h"
#include "common/sentry/dsn.h"
#include "proxy/check/broker_url.h"
#include "proxy/check/secret_strength.h"
#include "proxy/mqtt/credential_file.h"
#include "proxy/mqtt/payload.h"

namespace kap::check {
namespace {

using Lines = std::vector<std::string>;

// As the C library words it, like the read errors beside it.
std::string reason(int err) { return errnoText(err, ErrnoStyle::System); }

// A file's content as the service reads it; the read error's own text ("open PATH: REASON")
// on failure. Non-blocking, so that a FIFO in the file's place cannot hold the check.
Result<std::string> readInput(const std::string& path) {
  return readWholeFile(path, {.nonBlocking = true});
}

// Fills a pair with whatever could be read and leaves the rest empty. WeakSecrets skips empty
// members, so a missing or blank secret gets its own line here and no second one about its length.
void checkSecrets(const config::Config& cfg, Lines& out) {
  auth::Secrets pair;
  auto current = readInput(cfg.JWTSecretPath);
  if (!current) {
    out.push_back(fmt::format(
        "signing secret: {}: POST /api/v1/token and POST /api/v1/rpc fail until it is written",
        logSafe(current.error().text())));
  } else {
    // Trimmed before it is measured, so a line break at the end of the file does not add to the
    // secret's length.
    pair.Current = std::string(trimSpace(*current));
    if (pair.Current.empty()) {
      out.push_back(
          fmt::format("signing secret {} is empty: POST /api/v1/token and POST /api/v1/rpc fail",
                      logSafe(cfg.JWTSecretPath)));
    }
  }
  // The old secret is optional; one that is there must be readable.
  struct stat st {};
  // Only ENOENT is passed over in silence. Any other stat failure, such as a folder that may not
  // be searched, goes on to the read, whose error text then explains it.
  if (::stat(cfg.JWTSecretPathOld.c_str(), &st) == 0 || errno != ENOENT) {
    if (auto old = readInput(cfg.JWTSecretPathOld); !old) {
      out.push_back(fmt::format("old signing secret: {}: tokens signed with it are refused",
                                logSafe(old.error().text())));
    } else {
      // Copied because trimSpace returns a view into the text just read, which ends with this if
      // statement, while the pair is used after it.
      pair.Old = std::string(trimSpace(*old));
    }
  }
  if (std::string weak = WeakSecrets(pair); !weak.empty()) {
    out.push_back(fmt::format("weak signing secret: {}; use at least {} random bytes", weak,
                              kStrongSecretBytes));
  }
}

// A credential file (KAID, KAID token): readable, a regular file, not blank.
void checkCredential(std::string_view what, const std::string& path, std::string_view effect,
                     Lines& out) {
  // Unlike readInput this also asks for a regular file, so a device or FIFO at the path is
  // reported as a read error.
  auto content = readWholeFile(path, {.nonBlocking = true, .regularOnly = true});
  if (!content) {
    out.push_back(fmt::format("{}: {}: {}", what, logSafe(content.error().text()), effect));
  } else if (mqtt::readCredentialFile(path).empty()) {
    // The content read above only proves that the file is readable; whether it counts as empty is
    // left to the mqtt module's own reader, so both agree on what blank means.
    out.push_back(fmt::format("{} file {} is empty: {}", what, logSafe(path), effect));
  }
}

// A JSON input: readable and a value of one of the kinds the service reads.
void checkJSONFile(std::string_view what, const std::string& path, bool arrayToo,
                   std::string_view effect, Lines& out) {
  // At most one line per file: an unreadable file is not parsed, and one that is not JSON is not
  // tested for its kind.
  auto content = readInput(path);
  if (!content) {
    out.push_back(fmt::format("{}: {}: {}", what, logSafe(content.error().text()), effect));
    return;
  }
  auto doc = json::parseWhole(*content);
  if (!doc) {
    out.push_back(fmt::format("{} {}: not JSON ({}): {}", what, logSafe(path),
                              logSafe(doc.error().text()), effect));
  } else if (!doc->isObject() && !(arrayToo && doc->isArray()) && !doc->isNull()) {
    out.push_back(fmt::format("{} {}: a JSON {}, not {}: {}", what, logSafe(path), doc->kind(),
                              arrayToo ? "an object or an array" : "an object", effect));
  }
}

// The nearest folder of `path` that exists, for a file that does not exist yet.
std::string existingParent(std::string path) {
  // Drops one path component per round. With only /var/log present, /var/log/a/b.log gives
  // /var/log/a, then /var/log. It ends at the root, returned even if stat fails there, or at "."
  // once a relative path has no slash left.
  while (true) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // A slash at position 0 must stay, or the root would become an empty path.
    path = slash == 0 ? "/" : path.substr(0, slash);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 || path == "/") return path;
  }
}

void checkLogOutputs(const config::Config& cfg, Lines& out) {
  for (const std::string& entry : cfg.LogFilePaths) {
    if (entry == "stdout" || entry == "stderr") continue;
    const std::string shown = quote(entry);
    // LoadConfig keeps empty entries, so "stdout,,/x" or a comma at the end of the list arrives
    // here as an empty name.
    if (entry.empty()) {
      out.push_back("log output \"\": an empty entry in KORVANE_PROXY_LOG_FILE_PATHS");
      continue;
    }
    auto path = logger::outputFilePath(entry);
    if (!path) {
      out.push_back(fmt::format("log output {}: {}", shown, path.error().text()));
      continue;
    }
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        out.push_back(fmt::format("log output {}: a folder, not a file", shown));
      } else if (::access(path->c_str(), W_OK) != 0) {
        // access asks for the permission without opening the file, so the check leaves the log
        // untouched.
        out.push_back(fmt::format("log output {}: not writable: {}", shown, reason(errno)));
      }
      continue;
    }
    // errno still comes from the failed stat above; a call placed in between could overwrite it.
    // Only ENOENT leads on to the question whether the file can be created.
    if (errno != ENOENT) {
      out.push_back(fmt::format("log output {}: {}", shown, reason(errno)));
      continue;
    }
    // Missing: the service makes it, and any missing folder on the way, in the nearest folder
    // that exists.
    const std::string parent = existingParent(*path);
    struct stat pst {};
    if (::stat(parent.c_str(), &pst) != 0 || !S_ISDIR(pst.st_mode)) {
      // Making an entry in a folder takes both write and search permission on it.
      out.push_back(fmt::format("log output {}: {} is not a folder", shown, logSafe(parent)));
    } else if (::access(parent.c_str(), W_OK | X_OK) != 0) {
      out.push_back(fmt::format("log output {}: cannot be created in {}: {}", shown,
                                logSafe(parent), reason(errno)));
    }
  }
}

// Tests existence, type and permission in that order and reports the first that fails. It does not
// connect, so a socket file that no process listens on passes.
void checkAgentSocket(const config::Config& cfg, Lines& out) {
  const std::string shown = logSafe(cfg.SocketPath);
  constexpr std::string_view kEffect = "every agent command fails";
  struct stat st {};
  if (::stat(cfg.SocketPath.c_str(), &st) != 0) {
    out.push_back(fmt::format("agent socket {}: {}: {}", shown, reason(errno), kEffect));
  } else if (!S_ISSOCK(st.st_mode)) {
    // Connecting to a Unix socket on Linux needs write permission on its file.
    out.push_back(fmt::format("agent socket {}: not a socket: {}", shown, kEffect));
  } else if (::access(cfg.SocketPath.c_str(), W_OK) != 0) {
    out.push_back(
        fmt::format("agent socket {}: cannot connect ({}): {}", shown, reason(errno), kEffect));
  }
}

void checkBroker(const config::Config& cfg, Lines& out) {
  constexpr std::string_view kEffect = "status records cannot be published";
  if (cfg.MQTTBrokerURL.empty()) {
    // Derived from the API's host; without one the client would try this machine.
    mqtt::PublisherConfig none;
    none.APIBaseURL = "";
    mqtt::PublisherConfig derived;
    derived.APIBaseURL = cfg.APIBaseURL;
    // The host is not parsed here. The URL derived from the configured API address is compared
    // with the one derived from an empty address; if they are equal, the address contributed
    // nothing.
    if (mqtt::BrokerURL(derived) == mqtt::BrokerURL(none)) {
      out.push_back(fmt::format(
          "VELMORA_API_URL={} has no host to derive the MQTT broker from (it would be {}): {}",
          quote(cfg.APIBaseURL), mqtt::BrokerURL(none), kEffect));
    }
    return;
  }
  if (std::string fault = BrokerURLFault(cfg.MQTTBrokerURL); !fault.empty()) {
    out.push_back(
        fmt::format("KORVANE_PROXY_MQTT_URL={}: {}: {}", quote(cfg.MQTTBrokerURL), fault, kEffect));
  }
}

}  // namespace

std::vector<std::string> CheckConfiguration(const config::Config& cfg) {
  Lines out;
  for (const config::SettingWarning& w : cfg.Warnings) out.push_back(w.Message());
  // LoadConfig accepts any 64-bit integer as the port, so 70000 or -1 raises no warning there and
  // is caught here. Zero passes.
  if (cfg.Port < 0 || cfg.Port > 65535) {
    out.push_back(fmt::format(
        "KORVANE_PROXY_PORT={} is not a TCP port: a start without the socket unit cannot listen",
        cfg.Port));
  }
  checkLogOutputs(cfg, out);
  checkSecrets(cfg, out);
  checkCredential("KAID token", cfg.KAIDTokenPath,
                  "POST /api/v1/token refuses every caller and MQTT cannot log in", out);
  checkCredential("KAID", cfg.KAIDPath, "status records cannot be published", out);
  // Taken from the process environment and not from cfg, so the result depends on both.
  const char* apiKey = std::getenv("KORVANE_PROXY_API_KEY");
  if (apiKey == nullptr || *apiKey == '\0') {
    out.push_back(
        "KORVANE_PROXY_API_KEY is not set: POST /api/v1/mqtt-publish refuses every caller");
  }
  checkJSONFile("feature flags", cfg.FeatureFlagsPath, true, "every flag reads as off", out);
  // An empty DSN means reporting is off, and then the tags file does not matter either. With a DSN
  // set, the tags are checked even if the DSN does not parse.
  if (!cfg.SentryDSN.empty()) {
    if (auto dsn = sentry::ParseDsn(cfg.SentryDSN); !dsn) {
      out.push_back(fmt::format("KORVANE_PROXY_SENTRY_DSN: {}: no error reports are sent",
                                dsn.error().text()));
    }
    checkJSONFile("error-report tags", cfg.SentryTagsPath, false,
                  "error reports go without these tags", out);
  }
  checkAgentSocket(cfg, out);
  checkBroker(cfg, out);
  return out;
}

int RunCheck() {
  const std::vector<std::string> lines = CheckConfiguration(config::LoadConfig());
  // Printed through a fixed format, since a line may hold percent signs from a setting.
  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  if (lines.empty()) {
    std::printf("configuration ok: a start would serve every endpoint\n");
    return 0;
  }
  std::printf("%zu problem%s found\n", lines.size(), lines.size() == 1 ? "" : "s");
  return 1;
}

}  // namespace kap::check
