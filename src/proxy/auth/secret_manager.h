// Signing secrets for access tokens: loaded from two files, published as one immutable pair that
// readers take without locks, and reloaded when the files change (inotify with a debounce, plus
// a periodic modification-time poll).
//
//   auto sm = NewSecretManager("/etc/korvane-agent-proxy/jwt-secret",
//                              "/etc/korvane-agent-proxy/jwt-secret.old");
//   if (auto pair = (*sm)->GetSecrets()) use(pair->Current, pair->Old);   // one snapshot per use
//   (*sm)->Stop();
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/base/errors.h"

namespace kap::auth {

class FileWatcher;

// One published pair; never modified after publication.
struct Secrets {
  std::string Current;  // never empty in a published pair
  std::string Old;      // empty when there is none
};

// Timings of the watch thread; tests shorten them.
struct SecretManagerTimings {
  std::chrono::milliseconds startupGrace{500};
  std::chrono::milliseconds debounce{200};
  std::chrono::milliseconds pollInterval{60000};
};

class SecretManager {
 public:
  ~SecretManager();
  SecretManager(const SecretManager&) = delete;
  SecretManager& operator=(const SecretManager&) = delete;

  // The published pair, or nullptr before the first successful load.
  std::shared_ptr<const Secrets> GetSecrets() const;
  // Ends the watch thread and waits for it; later calls do nothing.
  void Stop();
  // Reloads both files at once.
  Error ReloadNow();

 private:
  friend Result<std::shared_ptr<SecretManager>> NewSecretManager(std::string, std::string,
                                                                 SecretManagerTimings);
  SecretManager(std::string currentPath, std::string oldPath, SecretManagerTimings t);

  Error reload();
  Result<std::string> readSecret(const std::string& path);
  void watch();
  bool isRelevantFile(const std::string& path) const;
  bool checkModificationTimes();

  std::atomic<std::shared_ptr<const Secrets>> secretsAtomic;
  std::string currentPath;
  std::string oldPath;
  std::string watchDir;
  std::mutex reloadMutex;
  std::unique_ptr<FileWatcher> watcher;
  int stopFd_ = -1;  // eventfd: the stop signal, also wakes the watch thread
  std::map<std::string, std::chrono::system_clock::time_point> lastModTime;
  std::chrono::steady_clock::time_point startTime;
  SecretManagerTimings timings_;
  std::thread thread_;
  std::once_flag stopOnce_;
};

// Creates the secrets' directory (0700) when missing, loads the pair once (a failure is only
// logged) and starts watching. The only error is "failed to create directory for secrets: ...".
Result<std::shared_ptr<SecretManager>> NewSecretManager(std::string currentPath,
                                                        std::string oldPath,
                                                        SecretManagerTimings timings);
Result<std::shared_ptr<SecretManager>> NewSecretManager(std::string currentPath,
                                                        std::string oldPath);

}  // namespace kap::auth
