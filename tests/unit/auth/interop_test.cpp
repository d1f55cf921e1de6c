// Tokens against PyJWT, an implementation we did not write.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "proxy/auth/authenticator.h"
#include "support.h"

namespace kap::auth {
namespace {

using testing::TempDir;
using testing::writeFile;

// What a Python run left behind. The status stays -1 if the process could not be started, so it
// cannot be taken for success.
struct Py {
  int status = -1;
  std::string out;
};

// Runs a Python snippet with /usr/bin/python3; the secret and the token travel through files
// so nothing needs shell quoting.
Py python(const TempDir& dir, const std::string& script) {
  // The script is overwritten by each call, so runs in one directory must follow one another, as
  // they do here.
  writeFile(dir / "script.py", script);
  // The change of directory lets scripts open "secret" and "token" by bare name. Errors are merged
  // into the output, so a Python traceback shows up in the failure message.
  std::string cmd = "cd '" + dir.path() + "' && /usr/bin/python3 script.py 2>&1";
  Py r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  // Called only after the output has been read to its end; closing earlier could cut off a child
  // that is still writing. The result is a wait status, 0 for a normal exit with code 0.
  r.status = ::pclose(p);
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r;
}

class PyJwtInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the module the test is skipped: the macro returns from SetUp and the body does not
    // run, so the null manager and authenticator are not touched.
    if (std::system("/usr/bin/python3 -c 'import jwt' >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "/usr/bin/python3 has no jwt module";
    }
    // The two files differ by the final newline. The manager trims its copy while Python reads the
    // other as it stands, so both sides sign with the same bytes, two of them not ASCII.
    writeFile(dir / "jwt-secret", "interop-secret-\xc3\xa9\n");  // raw bytes, trimmed
    writeFile(dir / "secret", "interop-secret-\xc3\xa9");
    auto r = NewSecretManager(dir / "jwt-secret", dir / "jwt-secret.old", {});
    ASSERT_TRUE(r);
    sm = *r;
    auth = std::make_shared<Authenticator>(sm, "", "");
  }

  // Takes the token through a request header, the way a client sends it, and returns the claims or
  // the error.
  Result<Claims> validate(const std::string& token) {
    http::Request req = testing::makeRequest();
    req.headers.set("Authorization", "Bearer " + token);
    return auth->ValidateRequest(req);
  }

  testing::ScopedLogCapture logs;
  TempDir dir;
  std::shared_ptr<SecretManager> sm;
  std::shared_ptr<Authenticator> auth;
};

TEST_F(PyJwtInterop, OurTokenVerifiesWithPyJwt) {
  auto token = auth->GenerateToken("alice", "/home/alice/public_html");
  ASSERT_TRUE(token) << token.error().text();
  writeFile(dir / "token", *token);
  // The lifetime must be 24 hours: up to 2 s of the 86400 may have gone by before Python looks at
  // the clock. Printing the sorted claim names also shows that there is no fourth claim.
  Py r = python(dir, R"(
import jwt, json, time
key = open('secret', 'rb').read()
tok = open('token').read()
claims = jwt.decode(tok, key, algorithms=['HS256'], options={'require': ['exp']})
hdr = jwt.get_unverified_header(tok)
left = claims['exp'] - time.time()
assert 86398 < left <= 86400, left
print(json.dumps(hdr, sort_keys=True), claims['username'], claims['site_path'], sorted(claims))
)");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, R"({"alg": "HS256", "typ": "JWT"} alice /home/alice/public_html )"
                   R"(['exp', 'site_path', 'username'])");

  // PyJWT must refuse it under another key: the check above is not vacuous.
  Py wrong = python(dir, R"(
import jwt
try:
    jwt.decode(open('token').read(), b'other', algorithms=['HS256'])
    print('accepted')
except jwt.InvalidSignatureError:
    print('refused')
)");
  EXPECT_EQ(wrong.out, "refused");
}

TEST_F(PyJwtInterop, PyJwtTokensAreJudgedLikeOurs) {
  // One token per line, the good one first. The order matters, because the table of expected
  // errors below follows it.
  Py r = python(dir, R"(
import jwt, time
key = open('secret', 'rb').read()
claims = {'exp': int(time.time()) + 3600, 'username': 'bob', 'site_path': '/home/bob/www'}
print(jwt.encode(claims, key, algorithm='HS256'))
print(jwt.encode(claims, key, algorithm='HS512'))
print(jwt.encode(claims, None, algorithm='none'))
print(jwt.encode(dict(claims, exp=int(time.time()) - 10), key, algorithm='HS256'))
print(jwt.encode(dict(claims, nbf=int(time.time()) + 600), key, algorithm='HS256'))
print(jwt.encode(claims, b'not-our-secret', algorithm='HS256'))
)");
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<std::string> tokens;
  // The final newline is already stripped, so six tokens are parted by five newlines. The last
  // piece ends at the end of the text, which moves start past the size and ends the loop.
  for (size_t start = 0; start <= r.out.size();) {
    size_t nl = r.out.find('\n', start);
    if (nl == std::string::npos) nl = r.out.size();
    tokens.push_back(r.out.substr(start, nl - start));
    start = nl + 1;
  }
  // Stops here if a line is missing or extra, before the fixed indexes below are used.
  ASSERT_EQ(tokens.size(), 6u) << r.out;

  auto ok = validate(tokens[0]);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->Username, "bob");
  EXPECT_EQ(ok->SitePath, "/home/bob/www");

  // The HS512 token is signed with the right key and still refused, so the method is judged before
  // the signature. Expiry has a text of its own, without the "invalid token" prefix.
  const std::string want[] = {
      "invalid token: token is unverifiable: error while executing keyfunc: unexpected signing "
      "method: HS512",
      "invalid token: token is unverifiable: error while executing keyfunc: unexpected signing "
      "method: none",
      "token expired",
      "invalid token: token has invalid claims: token is not valid yet",
      "invalid token: token signature is invalid: signature is invalid",
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    // Token 0 is the good one, so want[0] belongs to tokens[1], the HS512 token, and want[4] to
    // tokens[5].
    auto r2 = validate(tokens[i + 1]);
    ASSERT_FALSE(r2) << tokens[i + 1];
    EXPECT_EQ(r2.error().text(), want[i]);
  }
}

}  // namespace
}  // namespace kap::auth
