/*
 * Turns the current state of the agent client, MQTT publisher and secret manager into one line of
 * text and hands it to systemd. Each refresh gathers the facts, formats them and compares the
 * result with the text last sent, so an unchanged state costs no datagram. Once a stop has begun,
 * both refreshing and stopping return early.
 */
#include "proxy/status.h"

#include <fmt/format.h>

#include <ctime>

#include "proxy/check/secret_strength.h"
#include "proxy/systemd/notify.h"

namespace kap::proxy {
namespace {

std::string clockTime(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&t, &local);
  // "14:02:05" and its terminating zero take 9 of the 16 bytes.
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
  return buf;
}

}  // namespace

std::string StatusText(const StatusFacts& facts) {
  std::string text = "serving; agent: ";
  if (!facts.agent) {
    text += "no command yet";
  } else {
    text += fmt::format("last command {} at {}", facts.agent->answered ? "ok" : "failed",
                        clockTime(facts.agent->at));
  }
  text += "; MQTT: ";
  switch (facts.mqtt) {
    case StatusFacts::Mqtt::NotUsedYet:
      text += "not used yet";
      break;
    case StatusFacts::Mqtt::Connecting:
      text += "connecting";
      break;
    case StatusFacts::Mqtt::Connected:
      text += "connected";
      break;
  }
  text += "; secrets: ";
  if (!facts.secrets) {
    text += "none, tokens fail";
  } else {
    text += facts.secrets->Old.empty() ? "current only" : "current+old";
    if (!check::WeakSecrets(*facts.secrets).empty()) text += " (weak)";
  }
  return text;
}

StatusLine::StatusLine(std::shared_ptr<agent::AgentClient> agent,
                       std::shared_ptr<mqtt::Publisher> publisher,
                       std::shared_ptr<auth::SecretManager> secrets)
    : agent_(std::move(agent)), publisher_(std::move(publisher)), secrets_(std::move(secrets)) {}

void StatusLine::refresh() {
  if (stopped_) return;
  StatusFacts facts;
  facts.agent = agent_->lastExchange();
  // The open connection is tested first, so Connecting means clientConnected() holds without one;
  // if neither holds, the default NotUsedYet stays.
  if (publisher_->clientConnectionOpen()) {
    facts.mqtt = StatusFacts::Mqtt::Connected;
  } else if (publisher_->clientConnected()) {
    facts.mqtt = StatusFacts::Mqtt::Connecting;
  }
  facts.secrets = secrets_->GetSecrets();
  std::string text = StatusText(facts);
  // sent_ starts empty while the text begins with "serving", so the first refresh gets past this
  // check.
  if (text == sent_) return;
  // A status that cannot be sent is tried again at the next tick; the readiness message has
  // already said whether the socket works.
  if (!systemd::Notify("STATUS=" + text)) sent_ = std::move(text);
}

void StatusLine::stopping() {
  if (stopped_) return;
  // Without this flag the next refresh would replace "stopping" with a "serving" text.
  stopped_ = true;
  systemd::Notify("STOPPING=1\nSTATUS=stopping");
}

}  // namespace kap::proxy
