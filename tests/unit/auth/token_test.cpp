/*
 * Checks how HS256 tokens are built, parsed and judged, at two levels. The plain tests sign tokens
 * by hand with OpenSSL, so the expected signature does not come from the signer being tested, and
 * they pass validateTokenWithSecret an explicit secret and time. The AuthFixture tests mostly go
 * through an Authenticator and Authorization headers, with secrets read from files; load must run
 * before auth is used. Tokens sent through ValidateRequest get expiry times relative to the real
 * clock. Exact error texts also pin the order of the checks, since a token with several defects
 * reports the first one met.
 */
#include "proxy/auth/token.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <string>

#include "proxy/auth/authenticator.h"
#include "proxy/auth/base64url.h"
#include "proxy/auth/guards.h"
#include "support.h"

namespace kap::auth {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::writeFile;

constexpr int64_t kNow = 1'800'000'000;  // the fixed "now" of the table below
const auto kNowTime = std::chrono::system_clock::time_point(std::chrono::seconds(kNow));

// The base64url alphabet has no dot, so the dots in a joined token can only be segment separators.
std::string b64(std::string_view s) { return base64urlEncode(s); }

std::string mac(const EVP_MD* md, std::string_view key, std::string_view data) {
  // Sized for the largest digest OpenSSL offers; HMAC reports the bytes really written in len, 32
  // for SHA-256 and 64 for SHA-512.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  // A digest is binary and may contain zero bytes, so the length has to be passed rather than
  // found from a terminator.
  return std::string(reinterpret_cast<char*>(out), len);
}

// A token built by hand: header and payload JSON as given, signed with HMAC under `md`.
std::string forge(std::string_view header, std::string_view payload, std::string_view key,
                  const EVP_MD* md = EVP_sha256()) {
  // The signature covers the encoded segments and the dot between them, not the raw JSON. The
  // header is not read here: a case that claims HS512 must also pass EVP_sha512(), or its
  // signature would not match its own header.
  std::string signingInput = b64(header) + "." + b64(payload);
  return signingInput + "." + b64(mac(md, key, signingInput));
}

const std::string kHS256 = R"({"alg":"HS256","typ":"JWT"})";
// Expires 3600 seconds after kNow, so it is accepted at kNow and expired at exactly 1800003600;
// the repeated-token test uses both instants.
const std::string kGoodClaims =
    R"({"exp":1800003600,"username":"alice","site_path":"/home/alice"})";

// Every length around the eight-byte steps, with one byte changed at the first, a middle and the
// last place, and a change in the high bit (a signed-char slip would miss it).
TEST(Token, ConstantTimeEqualFindsAnyDifference) {
  for (size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 64u, 250u}) {
    std::string a(n, 'x');
    // Neighbouring bytes differ, so a comparison that read the wrong offset would not pass by luck
    // as it could with a uniform string.
    for (size_t i = 0; i < n; ++i) a[i] = static_cast<char>('a' + i % 26);
    // The copy gives the two sides separate buffers, so equality has to come from the contents.
    EXPECT_TRUE(constantTimeEqual(a, std::string(a))) << n;
    EXPECT_FALSE(constantTimeEqual(a, a + "y")) << n;
    // There is no byte to change in an empty string, and n - 1 would wrap around to a huge index.
    if (n == 0) continue;
    // For n = 9 the places are 0, 4 and 8, the last one being the single byte left after an
    // eight-byte step. For n = 1 all three are 0.
    for (size_t at : {size_t{0}, n / 2, n - 1}) {
      std::string b = a;
      b[at] = static_cast<char>(b[at] ^ 0x01);
      EXPECT_FALSE(constantTimeEqual(a, b)) << n << " at " << at;
      // Start again from the intact string so that just the high bit differs; otherwise the
      // earlier low-bit change would hide a missed one.
      b = a;
      b[at] = static_cast<char>(b[at] ^ 0x80);
      EXPECT_FALSE(constantTimeEqual(a, b)) << n << " at " << at << " (high bit)";
    }
  }
}

// Rows with two defects fix the order. A broken payload with alg none reports the payload; RS256
// with the undecodable signature "!!" reports the method, so the algorithm is judged before the
// signature is decoded; an expired token under a wrong secret reports the signature. Among the
// claims, expiry is reported ahead of a future nbf.
TEST(Token, RefusalsInCheckOrder) {
  const std::string key = "current-secret";
  const std::string good = forge(kHS256, kGoodClaims, key);
  // Everything before the last dot, which is the signed text. Cases append another signature to
  // it, so header and payload stay valid and the signature alone is at fault.
  const std::string sigInput = good.substr(0, good.rfind('.'));
  struct Case {
    const char* what;
    std::string token;
    std::string want;         // the whole error text
    bool prefixOnly = false;  // decoder texts follow the fixed words
  };
  // The truncated signature still decodes: 32 bytes encode to 43 characters, and dropping 3 leaves
  // 40, a clean 30 bytes. It therefore fails the comparison and not the decoder. The "expired" row
  // sets exp equal to the current time, which shows that a token is already dead at its exp
  // second.
  const Case cases[] = {
      {"one segment", "abc",
       "invalid token: token is malformed: token contains an invalid number of segments"},
      {"four segments", good + ".x",
       "invalid token: token is malformed: token contains an invalid number of segments"},
      {"empty", "",
       "invalid token: token is malformed: token contains an invalid number of segments"},
      {"header not base64url", "e30=." + b64(kGoodClaims) + ".x",
       "invalid token: token is malformed: could not base64 decode header: ", true},
      {"header not JSON", b64("not json") + "." + b64(kGoodClaims) + ".x",
       "invalid token: token is malformed: could not JSON decode header: ", true},
      {"header an array", b64("[1]") + "." + b64(kGoodClaims) + ".x",
       "invalid token: token is malformed: could not JSON decode header: ", true},
      {"header with trailing bytes", b64(kHS256 + "x") + "." + b64(kGoodClaims) + ".x",
       "invalid token: token is malformed: could not JSON decode header: ", true},
      {"payload not base64url", b64(kHS256) + ".a/b.x",
       "invalid token: token is malformed: could not base64 decode claim: ", true},
      {"exp a text", forge(kHS256, R"({"exp":"soon","username":"alice"})", key),
       "invalid token: token is malformed: could not JSON decode claim: ", true},
      {"username a number", forge(kHS256, R"({"username":5})", key),
       "invalid token: token is malformed: could not JSON decode claim: ", true},
      {"aud with a number", forge(kHS256, R"({"username":"a","aud":["x",1]})", key),
       "invalid token: token is malformed: could not JSON decode claim: ", true},
      {"payload an array", forge(kHS256, "[]", key),
       "invalid token: token is malformed: could not JSON decode claim: ", true},
      // The payload is decoded before the algorithm is looked at.
      {"bad payload and alg none", b64(R"({"alg":"none"})") + "." + b64("{") + ".",
       "invalid token: token is malformed: could not JSON decode claim: ", true},
      {"alg missing", forge(R"({"typ":"JWT"})", kGoodClaims, key),
       "invalid token: token is unverifiable: signing method (alg) is unspecified"},
      {"alg a number", forge(R"({"alg":256})", kGoodClaims, key),
       "invalid token: token is unverifiable: signing method (alg) is unspecified"},
      {"alg unknown", forge(R"({"alg":"HS257"})", kGoodClaims, key),
       "invalid token: token is unverifiable: signing method (alg) is unavailable"},
      {"alg lower case", forge(R"({"alg":"hs256"})", kGoodClaims, key),
       "invalid token: token is unverifiable: signing method (alg) is unavailable"},
      {"alg none", b64(R"({"alg":"none","typ":"JWT"})") + "." + b64(kGoodClaims) + ".",
       "invalid token: token is unverifiable: error while executing keyfunc: unexpected signing "
       "method: none"},
      {"HS512 with the right secret",
       forge(R"({"alg":"HS512","typ":"JWT"})", kGoodClaims, key, EVP_sha512()),
       "invalid token: token is unverifiable: error while executing keyfunc: unexpected signing "
       "method: HS512"},
      {"RS256", b64(R"({"alg":"RS256"})") + "." + b64(kGoodClaims) + ".!!",
       "invalid token: token is unverifiable: error while executing keyfunc: unexpected signing "
       "method: RS256"},
      {"signature not base64url", sigInput + ".a+b",
       "invalid token: token is malformed: could not base64 decode signature: ", true},
      {"signature padded", sigInput + "." + good.substr(good.rfind('.') + 1) + "=",
       "invalid token: token is malformed: could not base64 decode signature: ", true},
      {"wrong secret", forge(kHS256, kGoodClaims, "other-secret"),
       "invalid token: token signature is invalid: signature is invalid"},
      {"tampered payload",
       b64(kHS256) + "." + b64(R"({"exp":1800003600,"username":"bob","site_path":"/home/alice"})") +
           good.substr(good.rfind('.')),
       "invalid token: token signature is invalid: signature is invalid"},
      {"truncated signature", good.substr(0, good.size() - 3),
       "invalid token: token signature is invalid: signature is invalid"},
      {"empty signature", sigInput + ".",
       "invalid token: token signature is invalid: signature is invalid"},
      // The signature is checked before the claims.
      {"expired with a wrong secret", forge(kHS256, R"({"exp":1,"username":"alice"})", "x"),
       "invalid token: token signature is invalid: signature is invalid"},
      {"expired", forge(kHS256, R"({"exp":1800000000,"username":"alice"})", key), "token expired"},
      {"expired and not yet valid",
       forge(kHS256, R"({"exp":1,"nbf":1900000000,"username":"alice"})", key), "token expired"},
      {"not yet valid", forge(kHS256, R"({"nbf":1800000001,"username":"alice"})", key),
       "invalid token: token has invalid claims: token is not valid yet"},
      {"no username", forge(kHS256, R"({"exp":1800003600,"site_path":"/home/alice"})", key),
       "invalid characters in username"},
      {"bad username", forge(kHS256, R"({"username":"al ice"})", key),
       "invalid characters in username"},
      {"site_path climbs out",
       forge(kHS256, R"({"username":"alice","site_path":"/home/alice/.."})", key),
       "path traversal detected in site_path"},
  };
  for (const Case& c : cases) {
    // The secret and the time are the same for all rows, so a refusal has to come from the token
    // text itself.
    auto r = validateTokenWithSecret(c.token, key, kNowTime);
    ASSERT_FALSE(r) << c.what;
    if (c.prefixOnly) {
      EXPECT_TRUE(r.error().text().starts_with(c.want)) << c.what << ": " << r.error().text();
      // The prefix check alone would also pass if the decoder's reason were missing after the
      // colon.
      EXPECT_GT(r.error().text().size(), c.want.size()) << c.what << ": the decoder's reason";
    } else {
      EXPECT_EQ(r.error().text(), c.want) << c.what;
    }
    // Every "invalid token: ..." error is still recognisable as the fixed one.
    EXPECT_EQ(is(r.error(), ErrInvalidToken), c.want.starts_with("invalid token")) << c.what;
  }
}

TEST(Token, AcceptsValidTokensAndReadsEveryClaim) {
  const std::string key = "k";
  struct Case {
    const char* what;
    std::string payload;
  };
  const Case cases[] = {
      {"issued form", kGoodClaims},
      {"exp one second ahead",
       R"({"exp":1800000001,"username":"alice","site_path":"/home/alice"})"},
      {"nbf now", R"({"nbf":1800000000,"username":"alice","site_path":"/home/alice"})"},
      {"no exp at all", R"({"username":"alice","site_path":"/home/alice"})"},
      {"fractional exp",
       R"({"exp":1800000000.9,"username":"alice","site_path":"/home/alice","x":[{}]})"},
  };
  // The header every issued token carries, and others that say the same in other words.
  for (const std::string& header :
       {kHS256, std::string(R"({"typ":"JWT","alg":"HS256"})"), std::string(R"({"alg":"HS256"})"),
        std::string(R"( {"alg":"HS256","typ":"JWT","kid":"1"} )")}) {
    // Key order, surrounding blanks, an absent typ and an extra kid make no difference, because
    // the signature is computed over the header text as sent and not over a normalised form.
    auto r = validateTokenWithSecret(forge(header, kGoodClaims, key), key, kNowTime);
    ASSERT_TRUE(r) << header << ": " << r.error().text();
    EXPECT_EQ(r->Username, "alice") << header;
  }
  for (const Case& c : cases) {
    // Judged half a second after kNow: exp 1800000001 is still ahead and nbf 1800000000 has just
    // passed.
    auto r = validateTokenWithSecret(forge(kHS256, c.payload, key), key, kNowTime + 500ms);
    // Picked out by its label, so renaming the table row would send it to the success checks
    // below, where it fails.
    if (std::string_view(c.what) == "fractional exp") {
      // 1800000000.9 rounds down to 1800000000: expired at 1800000000.5.
      ASSERT_FALSE(r);
      // This text, and not a malformed-token one, also shows that the unknown claim x with its
      // nested value does not stop decoding.
      EXPECT_EQ(r.error().text(), "token expired");
      continue;
    }
    ASSERT_TRUE(r) << c.what << ": " << r.error().text();
    EXPECT_EQ(r->Username, "alice") << c.what;
    EXPECT_EQ(r->SitePath, "/home/alice") << c.what;
  }

  auto full = validateTokenWithSecret(
      forge(kHS256,
            R"({"iss":"i","sub":"s","aud":"one","exp":1800000100,"nbf":17,"iat":1799999999.5,)"
            R"("jti":"j","username":"u.1","site_path":"/srv/u"})",
            key),
      key, kNowTime);
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->Issuer, "i");
  EXPECT_EQ(full->Subject, "s");
  // A lone string in aud is read as a list of one; the array form is checked at the end of this
  // test.
  EXPECT_EQ(full->Audience, std::vector<std::string>{"one"});
  EXPECT_EQ(full->GetExpirationTime(), 1800000100);
  EXPECT_EQ(full->GetNotBefore(), 17);
  // The token carries 1799999999.5, and the fraction is dropped downwards.
  EXPECT_EQ(full->GetIssuedAt(), 1799999999);
  EXPECT_EQ(full->ID, "j");

  // NumericDates round down, also below zero, and saturate at the ends of the range.
  const std::pair<const char*, int64_t> dates[] = {
      {"-1.5", -2},
      {"-0.5", -1},
      {"0.999", 0},
      {"-7", -7},
      {"9007199254740993", 9007199254740992},
      {"1e300", std::numeric_limits<int64_t>::max()},
      {"-1e300", std::numeric_limits<int64_t>::min()},
  };
  // The tokens have no exp or nbf, and an iat as far ahead as 1e300 is still accepted, so iat is
  // read but not compared with the current time. 9007199254740993 is 2^53 + 1, which a double
  // cannot hold, hence the expected value one lower.
  for (const auto& [text, want] : dates) {
    auto r = validateTokenWithSecret(
        forge(kHS256, std::string(R"({"username":"u","iat":)") + text + "}", key), key, kNowTime);
    ASSERT_TRUE(r) << text << ": " << r.error().text();
    EXPECT_EQ(r->GetIssuedAt(), want) << text;
  }

  auto list = validateTokenWithSecret(forge(kHS256, R"({"aud":["a","b"],"username":"u"})", key),
                                      key, kNowTime);
  ASSERT_TRUE(list);
  // The outer parentheses are needed: the comma inside the braces would otherwise split the
  // macro's arguments.
  EXPECT_EQ(list->Audience, (std::vector<std::string>{"a", "b"}));
}

// The same token presented again is judged again in full: times against the new "now", the
// secret it is checked with, and its exact bytes, however many other tokens came in between.
TEST(Token, ARepeatedTokenIsJudgedAgainEachTime) {
  const std::string key = "k", other = "other-secret";
  const std::string good = forge(kHS256, kGoodClaims, key);  // exp 1800003600
  // Becomes valid 100 seconds after kNow, so the same bytes are first refused and later accepted,
  // the reverse of what happens to good.
  const std::string later = forge(kHS256, R"({"nbf":1800000100,"username":"alice"})", key);
  const std::string badName = forge(kHS256, R"({"username":"al ice"})", key);
  std::string flipped = good;
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  const auto at = [](int64_t s) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(s));
  };
  struct Step {
    std::string token;
    std::string secret;
    int64_t now;
    std::string want;  // "" when accepted
  };
  const std::string badSig = "invalid token: token signature is invalid: signature is invalid";
  // Each change of outcome follows from one changed input: the time, the secret or the token
  // bytes. Appending "A" turns the 43-character signature into 44 characters, which decode cleanly
  // to 33 bytes, so the refusal comes from the comparison and not from the decoder. Repeated
  // refusals must give the same text the second time.
  std::vector<Step> steps = {
      {good, key, kNow, ""},
      {good, key, kNow, ""},
      {good, key, 1800003600, "token expired"},
      {good, other, kNow, badSig},
      {flipped, key, kNow, badSig},
      {good + "A", key, kNow, badSig},
      {later, key, kNow, "invalid token: token has invalid claims: token is not valid yet"},
      {later, key, kNow, "invalid token: token has invalid claims: token is not valid yet"},
      {later, key, 1800000100, ""},
      {badName, key, kNow, "invalid characters in username"},
      {badName, key, kNow, "invalid characters in username"},
  };
  // More distinct tokens than a thread remembers, then the first ones again.
  for (int i = 0; i < 10; ++i) {
    // The names u0 to u9 make ten different tokens; without an exp or nbf they are accepted at any
    // time.
    steps.push_back(
        {forge(kHS256, R"({"username":"u)" + std::to_string(i) + R"("})", key), key, kNow, ""});
  }
  steps.push_back({good, key, kNow, ""});
  // Comes straight after the same token was accepted with the right secret, so a remembered
  // success must not carry over to another secret.
  steps.push_back({good, other, kNow, badSig});
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    auto r = validateTokenWithSecret(s.token, s.secret, at(s.now));
    if (s.want.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      // An accepted token must bring its claims along, on a repeated presentation too.
      EXPECT_FALSE(r->Username.empty());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), s.want);
    }
  }
}

// An Authenticator over a secret manager whose files live in a temporary directory.
class AuthFixture : public ::testing::Test {
 protected:
  // Leaves its results in sm and auth instead of returning them, because ASSERT_TRUE can only be
  // used in a function returning void. Without a second argument no old-secret file is written, so
  // the manager starts with the current secret alone.
  void load(const std::string& current, const std::string& old = "") {
    writeFile(dir / "jwt-secret", current);
    if (!old.empty()) writeFile(dir / "jwt-secret.old", old);
    auto r = NewSecretManager(dir / "jwt-secret", dir / "jwt-secret.old", {});
    ASSERT_TRUE(r);
    sm = *r;
    auth = std::make_shared<Authenticator>(sm, "", "");
  }
  http::Request withBearer(const std::string& value) {
    http::Request r = testing::makeRequest();
    r.headers.set("Authorization", value);
    return r;
  }
  // Signs with signToken directly, so a test can choose a key the Authenticator does not hold or
  // an expiry in the past, which GenerateToken offers no parameter for.
  std::string tokenFor(std::string_view key, std::chrono::system_clock::time_point exp) {
    Claims c;
    // exp is stored in whole seconds, so the token may expire up to a second before the time asked
    // for. Callers keep clear of that edge by using offsets of an hour, or times already past.
    c.ExpiresAt = std::chrono::floor<std::chrono::seconds>(exp.time_since_epoch()).count();
    c.Username = "alice";
    c.SitePath = "/home/alice/public_html";
    return *signToken(c, key);
  }

  // Members are destroyed in reverse order: auth and sm let go of their objects before the
  // directory goes, and the log capture ends last, so it still covers that teardown.
  testing::ScopedLogCapture logs;
  TempDir dir;
  std::shared_ptr<SecretManager> sm;
  std::shared_ptr<Authenticator> auth;
};

TEST_F(AuthFixture, IssuedTokenHasFixedFormAndExpiresOnTheSecond) {
  // The file ends in a line feed, yet the signature below is computed with "current-secret" alone,
  // so the line feed must not become part of the key.
  load("current-secret\n");
  // 12:00:00.700 UTC on some day.
  const auto issued =
      std::chrono::system_clock::time_point(std::chrono::seconds(1'799'928'000)) + 700ms;
  // The lifetime is 24 hours counted from the whole second: 1799928000 + 86400 = 1800014400, with
  // the 700 ms dropped.
  auto token = auth->generateTokenAt("alice", "/home/alice/public_html/", issued);
  ASSERT_TRUE(token) << token.error().text();

  // First and last dot bound the payload. The comparisons below are on exact text, so a change in
  // key order or spacing of the JSON fails here even if the token would still validate.
  const size_t d1 = token->find('.'), d2 = token->rfind('.');
  EXPECT_EQ(token->substr(0, d1), b64(R"({"alg":"HS256","typ":"JWT"})"));
  EXPECT_EQ(*base64urlDecode(token->substr(d1 + 1, d2 - d1 - 1)),
            R"({"exp":1800014400,"username":"alice","site_path":"/home/alice/public_html/"})");
  EXPECT_EQ(token->substr(d2 + 1), b64(mac(EVP_sha256(), "current-secret", token->substr(0, d2))));

  const auto exp = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'014'400));
  // One millisecond before exp is still accepted and exp itself is not, so the boundary belongs to
  // the expired side.
  auto before = validateTokenWithSecret(*token, "current-secret", exp - 1ms);
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_EQ(before->SitePath, "/home/alice/public_html/");  // kept as given, uncleaned
  EXPECT_EQ(validateTokenWithSecret(*token, "current-secret", exp).error().text(), "token expired");
}

TEST_F(AuthFixture, GenerateTokenRefusesInOrder) {
  load("s");
  struct Case {
    const char* user;
    const char* site;
    const Error& want;
  };
  // Several rows break two rules to show which wins: "ROOT" with "/home/../etc" reports the system
  // name, not the path. "ROOT" and "Www-Data" also show that system names match whatever their
  // letter case.
  const Case cases[] = {
      {"al ice", "/etc", ErrInvalidUsername},  // the name is judged first
      {"", "/home/x", ErrInvalidUsername},
      {"ROOT", "/home/../etc", ErrSystemUsername},
      {"Www-Data", "/var/www", ErrSystemUsername},
      {"alice", "/home/alice/../etc", ErrSitePathTraversal},
      {"alice", "/etc/x", ErrSitePathSensitive},
      {"alice", "/home/alice/.ssh", ErrSitePathSensitive},
  };
  for (const Case& c : cases) {
    auto r = auth->GenerateToken(c.user, c.site);
    ASSERT_FALSE(r) << c.user << " " << c.site;
    EXPECT_TRUE(r.error().same(c.want)) << c.user << " " << c.site << ": " << r.error().text();
  }
}

TEST_F(AuthFixture, NoSecretPairRefusesBothWays) {
  // Neither file exists, and creating the manager still succeeds; the lack of a secret shows up
  // only when a token is signed or checked. The test builds its own Authenticator, since load
  // would write a secret.
  auto r = NewSecretManager(dir / "absent", dir / "absent.old", {});
  ASSERT_TRUE(r);
  Authenticator a(*r, "", "");
  auto token = a.GenerateToken("alice", "/home/alice");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().text(), "failed to sign token: no signing secret loaded");
  // The returned text has a prefix, so is() has to find the fixed error inside the wrapped one.
  EXPECT_TRUE(is(token.error(), ErrNoSigningSecret));

  // Well formed and unexpired, so the refusal can only come from having no secret to check it
  // with.
  auto req = withBearer("Bearer " + tokenFor("x", std::chrono::system_clock::now() + 1h));
  auto claims = a.ValidateRequest(req);
  ASSERT_FALSE(claims);
  EXPECT_TRUE(is(claims.error(), ErrInvalidToken));
}

TEST_F(AuthFixture, AuthorizationHeaderForms) {
  load("s");
  const std::string token = tokenFor("s", std::chrono::system_clock::now() + 1h);
  struct Case {
    std::string header;
    std::string want;  // "" = accepted
  };
  // The accepted form is the exact word "Bearer", one space and a token without further blanks.
  // "Bearer abc" passes that check and is refused later, by the token parser.
  const Case cases[] = {
      {"Bearer " + token, ""},
      {"", "no authorization header"},
      {"Bearer  " + token, "invalid authorization format"},
      {"bearer " + token, "invalid authorization format"},
      {"Bearer", "invalid authorization format"},
      {"Bearer " + token + " extra", "invalid authorization format"},
      {"Basic " + token, "invalid authorization format"},
      {"Bearer\t" + token, "invalid authorization format"},
      {"Bearer abc",
       "invalid token: token is malformed: token contains an invalid number of segments"},
  };
  for (const Case& c : cases) {
    http::Request req = testing::makeRequest();
    // An empty string in the table stands for a request without the header, not for a header with
    // an empty value.
    if (!c.header.empty()) req.headers.set("Authorization", c.header);
    auto r = auth->ValidateRequest(req);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << c.header << ": " << r.error().text();
      EXPECT_EQ(r->Username, "alice");
    } else {
      ASSERT_FALSE(r) << c.header;
      EXPECT_EQ(r.error().text(), c.want) << c.header;
    }
  }
  EXPECT_TRUE(auth->ValidateRequest(testing::makeRequest()).error().same(ErrNoAuthHeader));
}

TEST_F(AuthFixture, CurrentThenOldSecret) {
  load("new-secret", "old-secret");
  const auto later = std::chrono::system_clock::now() + 1h;
  const auto earlier = std::chrono::system_clock::now() - 1h;

  // Signed with the old secret, so it fails under the current one and passes on the second
  // attempt; tokens issued before a rotation stay usable while the old secret is present.
  auto byOld = auth->ValidateRequest(withBearer("Bearer " + tokenFor("old-secret", later)));
  EXPECT_TRUE(byOld) << byOld.error().text();
  EXPECT_TRUE(auth->ValidateRequest(withBearer("Bearer " + tokenFor("new-secret", later))));

  // With an old secret the last attempt decides: an expired current-secret token fails on the
  // old secret's signature check.
  auto expired = auth->ValidateRequest(withBearer("Bearer " + tokenFor("new-secret", earlier)));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().text(),
            "invalid token: token signature is invalid: signature is invalid");

  auto foreign = auth->ValidateRequest(withBearer("Bearer " + tokenFor("third", later)));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text(),
            "invalid token: token signature is invalid: signature is invalid");
}

TEST_F(AuthFixture, ExpiredTokenWithoutOldSecret) {
  // With no old secret there is no second attempt to replace the result, so the expiry error
  // reaches the caller, unlike in the test above.
  load("new-secret");
  auto r = auth->ValidateRequest(
      withBearer("Bearer " + tokenFor("new-secret", std::chrono::system_clock::now() - 1s)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().same(ErrTokenExpired));
}

TEST_F(AuthFixture, IssuedTokensValidateAndRoundTripPaths) {
  load("s3cr3t");
  // The angle brackets, ampersand and quotes may be escaped in the JSON and must come back
  // unchanged, and the trailing slash of "/srv/x/" must survive.
  for (const char* site : {"/home/alice/public_html", "/home/alice/a<b>&\"q\"", "/srv/x/"}) {
    auto token = auth->GenerateToken("alice", site);
    ASSERT_TRUE(token) << site;
    auto claims = auth->ValidateRequest(withBearer("Bearer " + *token));
    ASSERT_TRUE(claims) << site << ": " << claims.error().text();
    EXPECT_EQ(claims->SitePath, site);
    EXPECT_EQ(claims->Username, "alice");
  }
  // Checked after loading, signing and validating, so a log line from any of these steps that
  // contained the secret would fail the test.
  EXPECT_FALSE(logs->anyContains("s3cr3t"));
}

}  // namespace
}  // namespace kap::auth
