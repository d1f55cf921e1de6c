// The one-line state the service shows in `systemctl status` (sd_notify STATUS=): whether it
// serves, how the agent answered last, the MQTT connection and the signing secrets.
//
//   StatusLine status(agentClient, publisher, secretManager);
//   status.refresh();    // after readiness, then on each tick of the main thread's wait
//   status.stopping();   // once, when a stop begins
//
// The text is built on the main thread's once-a-second tick from a few atomic reads, never per
// request, and sent only when it changed.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "proxy/agent/agent.h"
#include "proxy/auth/secret_manager.h"
#include "proxy/mqtt/publisher.h"

namespace kap::proxy {

// What the status text is made of, taken at one moment.
struct StatusFacts {
  std::optional<agent::AgentClient::LastExchange> agent;
  enum class Mqtt { NotUsedYet, Connecting, Connected } mqtt = Mqtt::NotUsedYet;
  std::shared_ptr<const auth::Secrets> secrets;  // null before a pair was loaded
};

// "serving; agent: last command ok at 14:02:05; MQTT: connected; secrets: current+old". Times
// are local wall-clock times, so that the text stays true however long it is shown.
std::string StatusText(const StatusFacts& facts);

class StatusLine {
 public:
  StatusLine(std::shared_ptr<agent::AgentClient> agent, std::shared_ptr<mqtt::Publisher> publisher,
             std::shared_ptr<auth::SecretManager> secrets);

  // Sends STATUS= with the current text when it differs from the last one sent.
  void refresh();
  // Sends STOPPING=1 with the text "stopping"; later refreshes send nothing.
  void stopping();

 private:
  std::shared_ptr<agent::AgentClient> agent_;
  std::shared_ptr<mqtt::Publisher> publisher_;
  std::shared_ptr<auth::SecretManager> secrets_;
  std::string sent_;
  bool stopped_ = false;
};

}  // namespace kap::proxy
