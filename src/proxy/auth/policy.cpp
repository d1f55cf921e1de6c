#include "proxy/auth/policy.h"

#include <array>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/base/text.h"

namespace kap::auth {
namespace {

// The user-name pattern ^[a-zA-Z0-9_.-]+$ compiled into a byte table: one lookup per byte and
// no way for a trailing line feed or a multi-byte character to slip through.
struct UsernamePattern {
  std::array<bool, 256> allowed{};
  constexpr UsernamePattern() {
    for (int c = 'a'; c <= 'z'; ++c) allowed[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) allowed[c] = true;
    for (int c = '0'; c <= '9'; ++c) allowed[c] = true;
    allowed['_'] = allowed['.'] = allowed['-'] = true;
  }
  constexpr bool matches(std::string_view s) const {
    if (s.empty()) return false;
    for (unsigned char c : s) {
      if (!allowed[c]) return false;
    }
    return true;
  }
};
constexpr UsernamePattern usernamePattern;

const std::unordered_set<std::string_view>& systemUsernames() {
  static const std::unordered_set<std::string_view> set = {
      "root",
      "daemon",
      "bin",
      "sys",
      "adm",
      "nobody",
      "_korvane",
      "mysql",
      "postgres",
      "redis",
      "memcached",
      "apache",
      "nginx",
      "httpd",
      "www-data",
      "www",
      "postfix",
      "mail",
      "mailman",
      "dovecot",
      "named",
      "bind",
      "dnsmasq",
      "nscd",
      "dbus",
      "systemd-network",
      "systemd-resolve",
      "systemd-timesync",
      "polkitd",
      "chrony",
      "ntp",
      "sshd",
      "ftp",
      "vsftpd",
      "proftpd",
      "sync",
      "shutdown",
      "halt",
      "games",
      "operator",
      "lp",
      "news",
      "uucp",
      "man",
      "squid",
      "clamav",
      "clamupdate",
      "clamscan",
      "cpanel",
      "cpaneleximfilter",
      "cpses",
      "diradmin",
      "plesk",
      "psaadm",
      "psaftp",
      "varnish",
      "haproxy",
      "docker",
      "containerd",
  };
  return set;
}

// Checked in this order.
constexpr std::array<std::string_view, 23> sensitiveSystemPaths = {
    "/root",
    "/etc",
    "/proc",
    "/sys",
    "/dev",
    "/boot",
    "/run",
    "/opt",
    "/usr/local/cpanel",
    "/usr/local/psa",
    "/usr/local/directadmin",
    "/var/log",
    "/var/spool/cron",
    "/var/spool/mail",
    "/var/lib/velmora",
    "/var/velmora",
    "/var/cache/velmora",
    "/var/lib/mysql",
    "/var/lib/pgsql",
    "/var/lib/postgresql",
    "/var/lib/redis",
    "/var/lib/named",
    "/var/named",
};

const std::unordered_set<std::string_view>& sensitiveNames() {
  static const std::unordered_set<std::string_view> set = {
      ".ssh",     ".gnupg", ".aws",    ".azure",  ".docker",       ".kube",
      ".config",  ".netrc", ".my.cnf", ".pgpass", ".bash_history", ".zsh_history",
      ".history", ".env",   ".npmrc",  ".pypirc", ".gitconfig",    ".git-credentials",
  };
  return set;
}

// Calls f(piece) for every piece of `s` split at each slash (empty pieces included); stops
// and returns true when f does.
template <typename F>
bool anyPiece(std::string_view s, F f) {
  size_t start = 0;
  while (true) {
    size_t slash = s.find('/', start);
    std::string_view piece =
        s.substr(start, slash == std::string_view::npos ? s.npos : slash - start);
    if (f(piece)) return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

// Build the tables before the first request so readers never race on their construction.
[[maybe_unused]] const bool tablesBuilt = (systemUsernames(), sensitiveNames(), true);

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  // Most paths are already clean: no empty, "." or ".." piece, no slash at the end.
  if (!anyPiece(rooted ? path.substr(1) : path, [](std::string_view piece) {
        return piece.empty() || piece == "." || piece == "..";
      })) {
    return std::string(path);
  }
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." kept at the start of a relative path
  anyPiece(path, [&](std::string_view piece) {
    if (piece.empty() || piece == ".") return false;
    if (piece == "..") {
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(piece);
        ++dotdots;
      }
      return false;
    }
    parts.push_back(piece);
    return false;
  });
  std::string out;
  out.reserve(path.size());
  if (rooted) out += '/';
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) out.push_back('.');
  return out;
}

bool IsValidUsername(std::string_view name) { return usernamePattern.matches(name); }

bool IsSystemUsername(std::string_view name) {
  return systemUsernames().contains(lowerASCII(name));
}

bool containsPathTraversal(std::string_view path) {
  if (path.empty()) return false;
  // Cleaning only drops pieces, so a ".." left in the cleaned path was one of the path's own.
  return anyPiece(path, [](std::string_view p) { return p == ".."; });
}

bool IsSensitiveSystemPath(std::string_view path) {
  if (path.empty()) return false;
  const std::string cleaned = cleanPath(path);
  const std::string_view c = cleaned;
  for (std::string_view entry : sensitiveSystemPaths) {
    if (c == entry) return true;
    if (c.size() > entry.size() && c.starts_with(entry) && c[entry.size()] == '/') return true;
  }
  const auto& names = sensitiveNames();
  return anyPiece(c, [&](std::string_view piece) { return names.contains(piece); });
}

bool ContainsControlCharacter(std::string_view text) {
  // In UTF-8 these bytes only ever stand for themselves: every byte of a longer sequence is
  // 0x80 or above.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool PathAllowed(const Claims& claims, std::string_view path) {
  if (ContainsControlCharacter(path)) return false;
  if (containsPathTraversal(path)) return false;
  if (IsSensitiveSystemPath(path)) return false;
  const std::string_view site = claims.SitePath;
  if (!path.starts_with(site)) return false;
  if (path.size() == site.size()) return true;
  return path[site.size()] == '/';
}

}  // namespace kap::auth
