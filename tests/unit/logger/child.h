// Runs a piece of test code in a forked child with standard output and error captured, so that
// process-wide logger state, exits and fatal entries can be observed from the parent.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace kap::testing {

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct ChildResult {
  bool exited = false;
  int status = -1;  // exit status when exited
  std::string out;
  std::string err;
};

// `body` runs in the child; returning from it exits with status 0.
inline ChildResult runChild(const std::filesystem::path& dir, const std::function<void()>& body) {
  auto outPath = dir / "child.stdout";
  auto errPath = dir / "child.stderr";
  pid_t pid = fork();
  if (pid == 0) {
    int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (o < 0 || e < 0) _exit(99);
    dup2(o, STDOUT_FILENO);
    dup2(e, STDERR_FILENO);
    body();
    _exit(0);
  }
  ChildResult r;
  int ws = 0;
  if (pid < 0 || waitpid(pid, &ws, 0) != pid) return r;
  r.exited = WIFEXITED(ws);
  r.status = r.exited ? WEXITSTATUS(ws) : -1;
  r.out = readFile(outPath);
  r.err = readFile(errPath);
  return r;
}

}  // namespace kap::testing
