#pragma once
// Unicast subscriptions of a port: one per (master address, message type),
// each renewing its grant 3 s before it runs out and backing off while
// nothing is granted, and the unicast master table whose addresses get an
// Announce subscription each.
//
// Every subscription renews on one-shot timers of the port's TimerService
// instead of a thread of its own, so a load simulator with thousands of
// clients costs no thread per subscription. A stopped subscription sends
// nothing more: its timer is cancelled, and an expiry that was already
// running sees the stop under the subscription's lock and does nothing.
//
// Lock order: the subscriptions' lock, then a subscription's, then
// whatever the port takes to send.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/serial_executor.h"
#include "base/time.h"
#include "base/timer_service.h"
#include "platform/udp_socket.h"
#include "ptp/client/signalling.h"
#include "ptp/common/fields.h"
#include "ptp/common/messages.h"

namespace velkarin::ptp {

// The waits after an unanswered REQUEST, by back-off iteration.
inline constexpr std::array<base::Duration, 10> kBackoffTable{
    1 * base::kSecond,  1 * base::kSecond,  2 * base::kSecond,  3 * base::kSecond,  5 * base::kSecond,
    8 * base::kSecond, 13 * base::kSecond, 21 * base::kSecond, 34 * base::kSecond, 55 * base::kSecond};
inline constexpr int kMaxBackoffIteration = 9;
// A grant is renewed this long before it runs out.
inline constexpr base::Duration kRenewBeforeExpiry = 3 * base::kSecond;
// After a refusal the next REQUEST, at half the rate, follows this late.
inline constexpr base::Duration kRefusalRetry = 2 * base::kSecond;
// Refusals halve the rate asked for down to one message per 128 s.
inline constexpr std::int8_t kMaxRequestedInterval = 7;

// The listing's names of the message types 0 to 15 ("Delat_Req" as the
// operators' tools expect it).
extern const std::array<std::string_view, 16> MessageTypeNames;

// The key of a subscription: "<ip text>:<type>".
std::string MakeHash(const platform::IPAddress& ip, std::uint8_t message_type);

// The wait before renewing a grant of that many seconds: 3 s before it
// runs out, or for a grant of 3 s or less half of it, at least 1 s.
base::Duration GrantRenewalWait(std::uint32_t duration_seconds);

// What one subscription holds, as the listing and the tests read it.
struct SubscriptionState {
  std::uint8_t messageType = 0;
  base::Duration unicastGrantTime{};
  int backoffIteration = 0;
  std::int8_t desiredInterval = 0;
  std::int8_t interval = 0;
  platform::UdpAddress remoteAddr{};
  PortIDField remotePortId{};
  PortIDField localPortId{};
};

class Subscription : public std::enable_shared_from_this<Subscription> {
 public:
  // Not started: `Start` arms the first wait. The interval starts at the
  // port's desired interval for the type; the address's port becomes 320.
  static std::shared_ptr<Subscription> NewSubscription(SignallingPort& port, const platform::UdpAddress& remote_addr,
                                                       std::uint8_t message_type, base::Duration first_wait,
                                                       const PortIDField& remote, const PortIDField& local);
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Sends the first REQUEST after the first wait, then renews.
  void Start();
  // The next REQUEST after `wait` (a pending expiry is discarded), back-off
  // back to 0; the wait becomes the grant time.
  void ResetTimer(base::Duration wait);
  // Cancels the timer and sends a CANCEL for the type; nothing is sent
  // after it returns. A second stop sends nothing.
  void Stop();
  // As Stop, without the CANCEL (a port going away without a network).
  void Silence();
  // Both intervals take the value and a REQUEST goes out at once; the
  // timer keeps running.
  void UpdateDesiredInterval(std::int8_t interval);
  // A refusal: the interval goes up by one, at most to 7 (left alone when
  // it is already there or above).
  void RaiseInterval();
  SubscriptionState State() const;

 private:
  Subscription(SignallingPort& port, const SubscriptionState& state);
  void Expire(base::TimerHandle expiry);
  void ArmLocked(base::Duration wait);
  void SendRequestLocked();

  SignallingPort& port_;
  mutable std::mutex mu_;  // guards everything below
  SubscriptionState state_;
  base::TimerHandle timer_{};
  bool stopped_ = false;
};

class UnicastSubscriptions {
 public:
  // Resolves a host name (or IP literal) to an address; the error text
  // goes into the log line.
  using Resolver = std::function<base::Result<platform::IPAddress>(std::string_view host)>;

  // An empty resolver uses the system's (platform::ResolveIP).
  explicit UnicastSubscriptions(SignallingPort& port, Resolver resolve = {});
  // Ends the table task and silences every subscription (no CANCEL: call
  // Stop first to cancel with the masters).
  ~UnicastSubscriptions();
  UnicastSubscriptions(const UnicastSubscriptions&) = delete;
  UnicastSubscriptions& operator=(const UnicastSubscriptions&) = delete;

  // A subscription with the key renews after `wait` (ResetTimer); without
  // one a new one is made with `wait` as its first wait and started.
  // Nothing happens once Stop has run.
  void RenewOrCreate(const platform::UdpAddress& addr, std::uint8_t message_type, base::Duration wait,
                     const PortIDField& remote, const PortIDField& local);
  // For each type in order, every subscription of that type is stopped
  // (its CANCEL goes out) and removed.
  void CancelForType(std::span<const std::uint8_t> message_types);
  // A refused grant: an existing subscription asks again 2 s later at
  // half the rate; without one nothing happens.
  void ReduceExpectations(const platform::UdpAddress& addr, std::uint8_t message_type, const PortIDField& remote);

  enum class GrantOutcome { kIgnored, kGranted, kRefused };
  // The GRANT rule without the port's log line and intervals, shared with
  // the load simulator's clients. A GRANT matching no subscription (by
  // source IP and type) is ignored: a spoofed one makes no subscription.
  GrantOutcome ApplyGrant(const platform::UdpAddress& from, const GrantUnicastTransmissionTLV& grant);

  // The subscription of that IP and type, if any, takes the interval and
  // asks for it at once; false when there is none.
  bool UpdateDesiredInterval(const platform::IPAddress& ip, std::uint8_t message_type, std::int8_t interval);

  // Unicast master table. A text with ":" is an IPv6 address and is put in
  // brackets; "<text>:320" is resolved (once: a text already resolved
  // keeps its address). Failure: Error "Unable to resolve unicast source
  // %s: %s", and the source is not added. Sources are never removed.
  void AddUnicastSource(const std::string& text);
  // Gives a host name the address it was resolved to at the port's set-up,
  // so the table and the foreign-master context agree on one address.
  void AddResolvedSource(const std::string& text, const platform::IPAddress& ip);
  // An Announce subscription to every source, requesting at once (remote:
  // every port; local: the port's identity).
  void RequestAnnounceSubscriptions();

  // The port's table operations (its PTPEntity overrides delegate here).
  // SetUnicastMasterTable cancels the Announce subscriptions, then adds
  // and requests the masters on a task of its own (name resolution may be
  // slow; the caller holds foreign-master selection's lock).
  void SetUnicastMasterTable(std::vector<std::string> masters);
  void ReRequestFromUnicastAnnounceMessages() { RequestAnnounceSubscriptions(); }
  void RequestFromUnicastAnnounceMessages(const std::vector<std::string>& masters);
  void CancelAllUnicastAnnounceMessages();

  // Shutdown: ends the table task, then every subscription sends its
  // CANCEL and is removed; later calls make no subscription.
  void Stop();

  // The operators' listing ("show ptp peer subscription"), in key order.
  std::string GetSubscriptions() const;
  // Every subscription's state, in key order.
  std::vector<SubscriptionState> States() const;
  // The sources of the table as added so far, by text.
  std::map<std::string, platform::UdpAddress> UnicastSources() const;

 private:
  std::shared_ptr<Subscription> FindLocked(const platform::IPAddress& ip, std::uint8_t message_type) const;
  bool Stopped() const;
  // Marks the set stopped and ends the table task (a running one finishes
  // first; it makes no subscription any more).
  void EndTableTask();

  SignallingPort& port_;
  Resolver resolve_;
  mutable std::mutex mu_;  // guards the maps and stopped_
  std::map<std::string, std::shared_ptr<Subscription>> subscriptions_;
  std::map<std::string, platform::UdpAddress> unicastSources_;
  std::map<std::string, platform::IPAddress> resolved_;
  bool stopped_ = false;
  // The table task, made at the first table: tables are requested one
  // after the other in the order they were set.
  std::unique_ptr<base::SerialExecutor> table_task_;
};

}  // namespace velkarin::ptp
