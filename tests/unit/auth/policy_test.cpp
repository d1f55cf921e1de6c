/*
 * Tables of inputs and expected answers for the rules on user names and file paths. The functions
 * are called directly, with no files and no fixture, so a case is just one more row. The path
 * rules are first tested one by one: cleaning, "..", sensitive places and control characters. The
 * last test puts them together in PathAllowed, where a path must lie within the site path of the
 * claims and also pass the other rules.
 */
#include "proxy/auth/policy.h"

#include <gtest/gtest.h>

#include <string>

#include "common/base/strfmt.h"

namespace kap::auth {
namespace {

using namespace std::string_literals;

TEST(Policy, Usernames) {
  struct Case {
    std::string name;
    bool valid;
  };
  // Names are std::string because one has a zero byte inside; the length 6 keeps the bytes after
  // it, which a plain C string would lose.
  const Case cases[] = {
      {"alice", true},     {"a.b-c_d", true},
      {"Alice99", true},   {".", true},
      {"..", true},        {"", false},
      {"al ice", false},   {"al/ice", false},
      {"alice\n", false},  {"\xc3\xa9lise", false},  // a non-ASCII letter
      {"ali\tce", false},  {std::string("ali\0ce", 6), false},
      {"alice;rm", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidUsername(c.name), c.valid) << '"' << c.name << '"';
  }
}

TEST(Policy, SystemAccountsIgnoreLetterCase) {
  for (const char* n : {"root", "Root", "ROOT", "www-data", "WWW-Data", "_korvane",
                        "systemd-timesync", "cpaneleximfilter", "containerd", "nobody"}) {
    EXPECT_TRUE(IsSystemUsername(n)) << n;
  }
  // The whole name must match: a longer name, a shorter one, an underscore for the hyphen or a
  // trailing blank makes it another name.
  for (const char* n : {"rooted", "roo", "alice", "www_data", "", "root "}) {
    EXPECT_FALSE(IsSystemUsername(n)) << n;
  }
}

TEST(Policy, CleanPath) {
  // A ".." removes the segment before it. In "a/../../x" the first one uses up "a" and the second
  // has nothing left to remove, so it stays: "../x". At the root it is dropped instead, as in
  // "/../x". A path with nothing left becomes ".".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"/", "/"},
      {"//etc//passwd", "/etc/passwd"},
      {"/etc/", "/etc"},
      {"/a/./b/../c", "/a/c"},
      {"/../x", "/x"},
      {"/..", "/"},
      {"../x", "../x"},
      {"../../x/..", "../.."},
      {"a/../../x", "../x"},
      {"a/..", "."},
      {"./", "."},
      {"a/b/c/../../..", "."},
      {"/home/u/...", "/home/u/..."},
      {"/home/alice/public_html/a.txt", "/home/alice/public_html/a.txt"},
      {"a/b", "a/b"},
      {".", "."},
      {"/a/b/", "/a/b"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

// A segment that is exactly ".." counts even where cleaning would remove it, as in "a/..". So the
// test has to look at the raw path; after cleaning, "/home/u/../x" would show no trace.
TEST(Policy, PathTraversal) {
  for (const char* p :
       {"/home/u/../x", "../x", "a/..", "/home/u/..", "..", "/a/b/../../..", "/home/u//../x"}) {
    EXPECT_TRUE(containsPathTraversal(p)) << p;
  }
  // Dots that are only part of a longer name, or a single dot, are no traversal.
  for (const char* p :
       {"", "/home/u/..x", "/home/u/...", "/home/u/x..", "/home/u/.", "/", "x/.../y"}) {
    EXPECT_FALSE(containsPathTraversal(p)) << p;
  }
}

TEST(Policy, SensitiveSystemPaths) {
  // Two kinds of match: system directories, found after cleaning ("/./etc" counts as "/etc"), and
  // certain dot names, which count below a home directory as well as in a relative path.
  for (const char* p : {"/etc", "/etc/", "//etc//passwd", "/var/log/messages", "/root",
                        "/proc/self/environ", "/var/named", "/usr/local/cpanel/x", "/./etc",
                        "/home/u/public_html/.env", "/home/u/.ssh/authorized_keys",
                        "/home/u/.config/x", ".git-credentials", "/home/u/.my.cnf"}) {
    EXPECT_TRUE(IsSensitiveSystemPath(p)) << p;
  }
  // Whole segments are compared, with letter case: "/etcetera" is not "/etc" and ".envrc" is not
  // ".env". "/var" itself is free although "/var/log" and "/var/named" are not.
  for (const char* p :
       {"", "/etcetera", "/var", "/", "/var/lib/velmora-extra", "/ETC", "etc/passwd",
        "/home/u/.envrc", "/home/u/.git/config", "/home/u/.SSH", "/home/u/public_html"}) {
    EXPECT_FALSE(IsSensitiveSystemPath(p)) << p;
  }
}

TEST(Policy, ControlCharacters) {
  // The limits are 0x1f and 0x7f; the blank (0x20) and the tilde (0x7e) just inside them are
  // allowed below. The zero byte needs the count constructor, since a C string would end before
  // it.
  for (const std::string& t : {std::string(1, '\0'), std::string("a\x01"), std::string("\t"),
                               std::string("x\x1f"), std::string("\x7f")}) {
    EXPECT_TRUE(ContainsControlCharacter(t)) << quote(t);
  }
  // Blank, tilde, é and U+009F (two bytes at 0x80 and above) are no C0 control or DEL.
  for (const std::string& t :
       {std::string(), std::string(" ~"), std::string("\xc3\xa9"), std::string("\xc2\x9f")}) {
    EXPECT_FALSE(ContainsControlCharacter(t)) << quote(t);
  }
}

TEST(Policy, PathAllowedWithinSitePath) {
  struct Case {
    std::string site, path;
    bool allowed;
  };
  // The site path must match byte for byte, and then the path ends or goes on with a slash.
  // "/home/u/public_html" has 19 bytes; in "/home/u/public_html2" the next byte is '2', so it is
  // refused. With a trailing slash the site has 20 bytes and the next one must again be a slash,
  // which only "//x" offers. The s suffix keeps the zero bytes in the literals.
  const Case cases[] = {
      {"/home/u/public_html", "/home/u/public_html", true},
      {"/home/u/public_html", "/home/u/public_html/wp-config.php", true},
      {"/home/u/public_html", "/home/u/public_html//x", true},  // raw prefix, then a slash
      {"/home/u/public_html", "/home/u/public_html2", false},
      {"/home/u/public_html", "/home/u", false},
      {"/home/u/public_html", "/home/u/public_html/../x", false},
      {"/home/u/public_html", "/home/u/public_html/../public_html/x", false},
      {"/home/u/public_html", "/home/u/public_html/.env", false},
      {"/home/u/public_html", "/home/u/./public_html/x", false},  // raw prefix does not match
      {"/home/u/public_html", "", false},
      // A control character would let a C-string reader see another path than the one checked.
      {"/home/u/public_html", "/home/u/public_html/..\0"s, false},
      {"/home/u/public_html", "/home/u/public_html/.ssh\0/id_rsa"s, false},
      {"/home/u/public_html", "/home/u/public_html/.env\0"s, false},
      {"/home/u/public_html", "/home/u/public_html/a\nb", false},
      {"/home/u/public_html", "/home/u/public_html/x\x1f", false},
      {"/home/u/public_html", "/home/u/public_html/x\x7f", false},
      {"/home/u/public_html", "/home/u/public_html/caf\xc3\xa9", true},  // é is no control
      // A site path with a trailing slash: the byte after it must be another slash.
      {"/home/u/public_html/", "/home/u/public_html/", true},
      {"/home/u/public_html/", "/home/u/public_html/x", false},
      {"/home/u/public_html/", "/home/u/public_html//x", true},
      // An empty site path admits every absolute path that passes the other tests.
      {"", "", true},
      {"", "/home/other/x", true},
      {"", "/etc/passwd", false},
      {"", "relative/x", false},
  };
  for (const Case& c : cases) {
    // Only the site path is set: the decision is tested without a user name.
    Claims claims;
    claims.SitePath = c.site;
    EXPECT_EQ(PathAllowed(claims, c.path), c.allowed) << "site=" << c.site << " path=" << c.path;
  }
}

}  // namespace
}  // namespace kap::auth
