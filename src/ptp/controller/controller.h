#pragma once
// The PTP controller: owns the two global sockets and the queue they
// deliver into, the agent's clock identity and version byte, and the port
// instances. Its dispatcher routes every datagram to one instance, feeds
// Announce messages to the foreign-master records and discovers masters of
// domains no source covers; its notification task forwards clock-quality
// and TAI changes to every instance.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/time_base.h"
#include "core/config/config.h"
#include "core/events/event_sink.h"
#include "core/logging/logger.h"
#include "core/sources/store.h"
#include "discipline/servo/clock_quality.h"
#include "platform/net_interfaces.h"
#include "platform/udp_socket.h"
#include "ptp/client/client.h"
#include "ptp/common/statistics.h"
#include "base/stop_any.h"
#include "ptp/controller/packet_stats.h"
#include "ptp/controller/tessarin_hooks.h"
#include "ptp/foreignclocks/foreign_clocks.h"
#include "ptp/sockets/ptp_socket.h"

namespace velkarin::ptp {

// The controller's link to the servo and the host clocks, and to the PTP
// commands: hooks, so that this layer depends on none of them. An empty
// hook leaves its part out.
struct ControllerHooks {
  // Subscribes under a name to the servo's announced clock quality; the
  // rendezvous channel carries each change.
  std::function<std::shared_ptr<discipline::servo::ClockQualityChannel>(const std::string& name)>
      subscribe_clock_quality;
  // The host-clock controller's TAI notification queue (a rendezvous).
  std::function<base::Channel<base::Duration>*()> tai_queue;
  // Registers the PTP commands; called at the end of Start.
  std::function<void()> register_commands;
  // The port instances' links to the servo and the host clocks.
  ServoHooks servo;
};

// Everything the controller reaches outside itself.
struct ControllerEnvironment {
  const core::Config* config = nullptr;  // null: AppConfig
  const platform::NetInterfaces* interfaces = nullptr;  // null: the host's
  SocketEnvironment sockets{};
  ForeignClocksUnit* foreign_clocks = nullptr;  // null: the process's unit
  ClientEnvironment clients{};
  core::EventSink* sink = nullptr;  // annotations; null: the process's sink
  // The store's sources and auto-discovery; empty: the process's store.
  std::function<std::vector<core::sources::TimeSourceConfiguration>()> sources{};
  std::function<std::optional<core::sources::TimeSourceConfiguration>(std::uint8_t domain)> auto_create{};
  // Standard output; empty: the process's.
  std::function<void(std::string_view)> print_line{};
  // Host names of unicast masters; empty: the system resolver.
  std::function<base::Result<platform::IPAddress>(std::string_view)> resolve{};
  // Seeds the letters of a clock identity without a hardware address.
  std::function<std::int64_t()> now_ns{};
  ControllerHooks hooks{};
};

// The mesh's part of the controller (present only with the mesh on). A
// feed's instance is filed under its peer's port identity and under its
// local port number; `mu` guards every member.
struct TessarinState {
  mutable std::mutex mu;
  std::set<std::uint8_t> domains;
  std::map<std::uint16_t, std::stop_source> doneChannels;
  std::map<PortIDField, std::shared_ptr<Client>> byRemotePortID;
  std::map<std::uint16_t, std::shared_ptr<Client>> byLocalPortNumber;
  // Every feed started, stopped or not: one still held elsewhere when the
  // controller ends must end before the sockets it sends through.
  std::vector<std::weak_ptr<Client>> started;
};

// The agent's clock identity: EUI-64 of the first up interface's 6-byte
// hardware address (an all-zero address counts as none), else FF 01 and six
// random letters.
ClockIDField MakeClockIdentity(const std::vector<platform::NetInterface>& interfaces, std::int64_t seed_ns);

// The origin of a configured or discovered source: "normal", type 0, the
// source's interface, and the domain, ":interface" and ":master" as its
// description and identifier.
std::shared_ptr<CommonOrigin> makeNormalOrigin(const core::sources::TimeSourceConfiguration& source);

// The own transmissions of senders that named no sink, waiting for the
// dispatcher: a few thousand, so that a reader hands over a burst of them
// without waiting while the dispatcher is busy.
inline constexpr std::size_t kReportChannelCapacity = 4096;

class Controller {
 public:
  Controller(std::stop_token done, bool peer_delay_multicast,
             std::map<std::string, core::sources::MulticastIface> multicast_ifaces, ControllerEnvironment env = {});
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Opens the sockets, makes and starts an instance per PTP source, starts
  // the dispatcher and notification tasks and registers the commands.
  void Start();
  // Makes and starts the instance of one source; always true (go on).
  bool ConfigureTimeSource(const core::sources::TimeSourceConfiguration& source);
  const ClockIDField& GetClockID() const { return clockID_; }
  std::uint8_t Version() const { return version_; }

  // Routes one datagram (the dispatcher's step for each).
  void dispatchMessage(MessageData data);

  // For the commands and the tests.
  PacketStats& GetPacketStats() { return packetStats_; }
  ForeignClocksUnit& ForeignClocks() { return *env_.foreign_clocks; }
  std::shared_ptr<Client> FindClient(const ContextKey& key) const;
  std::vector<std::pair<ContextKey, std::shared_ptr<Client>>> Clients() const;
  TessarinState* GetTessarinState() { return tessarinState_ ? &*tessarinState_ : nullptr; }
  PTPSockets GlobalSockets() const { return {general_.get(), event_.get()}; }
  // The pair a source or feed on this interface sends through: the
  // interface's own pair when one was made, else the global pair.
  PTPSockets SocketsFor(const std::string& iface) const;
  // Every interface-bound pair, by interface name.
  std::vector<std::pair<std::string, PTPSockets>> InterfaceSockets() const;
  std::vector<std::string> Layer2Interfaces() const { return {layer2Sockets_.begin(), layer2Sockets_.end()}; }

  // Mesh feeds (tessarin_feeds.cpp); without the mesh's state a start is
  // refused and the rest do nothing.
  // Makes, files and starts the instance of a feed and switches it to mesh
  // operation. A feed on a local port number in use stops the instance it
  // replaces. When the switch fails (the peer's address cannot be a
  // destination) the instance is stopped and unfiled and the error comes
  // back: a remote peer's address must not end the agent.
  base::Result<std::shared_ptr<Client>> StartTessarinTimeSource(std::shared_ptr<const Origin> origin,
                                                                const TessarinSessionConfig& feed);
  // Stops the feed on that local port number; a key is removed only while
  // it names that feed's instance. A second stop does nothing.
  void StopTessarinTimeSource(const TessarinSessionConfig& feed);
  void SetTessarinDomains(std::set<std::uint8_t> domains);
  // Hands a datagram of a mesh domain to the feed of its sender (normal
  // receive) or of its own local port (error queue); false: dropped.
  bool attemptTessarinDispatch(Message& message);
  // Every feed instance once, by local port number, and those filed under
  // their peer's port identity.
  std::vector<std::shared_ptr<Client>> TessarinFeeds() const;
  std::vector<std::shared_ptr<Client>> TessarinFeedsByPeer() const;

 private:
  const core::Config& Config() const { return *env_.config; }
  void OpenSockets();
  std::optional<platform::NetInterface> CheckInterface(const std::string& name);
  // The interfaces that get a pair of their own, with the peer-delay flag
  // of each; the mesh's interface is `mesh_iface` (empty without one).
  std::map<std::string, std::pair<platform::NetInterface, bool>> WantedPairs(std::string* mesh_iface);
  // Makes the pair of one interface; the error when a socket fails.
  base::Status MakePair(const platform::NetInterface& iface, bool peer_delay);
  // The source as its instance runs: one whose interface got no pair of
  // its own runs on the global pair as a source of no interface, since
  // the global sockets' datagrams carry no interface name.
  core::sources::TimeSourceConfiguration OnItsSockets(const core::sources::TimeSourceConfiguration& source) const;
  // A multicast of the global sockets that came in on an interface with a
  // pair of its own: that pair delivers it too.
  bool LeftToInterfaceSocket(const MessageData& data) const;
  void RunDispatcher(std::stop_token done);
  void RunNotifications(std::stop_token done);
  void ProcessAnnounce(const Message& message);
  void AutoDiscover(const Message& message);
  // A source's context key, with its single unicast master resolved.
  struct SourceContext {
    ContextKey key;
    std::optional<platform::IPAddress> master;
  };
  SourceContext ContextOf(const core::sources::TimeSourceConfiguration& source);
  // Claims the key for an instance about to be made; false when one is
  // filed under it or being made for it.
  bool ReserveLocked(const ContextKey& key);
  // Makes and starts the instance of a reserved key and files it.
  void MakeReserved(const core::sources::TimeSourceConfiguration& source, const SourceContext& context);
  // An instance is filed or being made for a datagram of this place.
  bool ServedLocked(const std::string& iface, std::uint8_t domain, const std::optional<platform::IPAddress>& ip) const;
  std::shared_ptr<Client> RouteLocked(const std::string& iface, std::uint8_t domain,
                                      const std::optional<platform::IPAddress>& ip, std::string* used_iface) const;
  bool InMeshDomain(std::uint8_t domain) const;
  void UnfileFeedLocked(std::uint16_t local_port, const std::shared_ptr<Client>& instance);
  std::optional<platform::IPAddress> SingleMaster(const core::ClockConfig& c);
  void Annotate(const std::string& text, const std::string& tags);

  std::stop_token done_;
  ControllerEnvironment env_;
  core::Logger logger_{"PTP/Controller"};
  std::uint8_t version_;
  ClockIDField clockID_{};
  bool autoDiscoverEnabled_ = false;
  std::optional<TessarinState> tessarinState_;
  std::map<std::string, core::sources::MulticastIface> multicastIfaces_;
  const bool enablePTPMulticast_ = true;
  const bool enablePTPPeerDelayMulticast_;
  std::set<std::string> layer2Sockets_;
  PacketStats packetStats_;

  MessageDataQueue messageChannel_{20};
  // The sockets' own transmissions back from the error queue whose sender
  // named no sink of its own (a master side takes its own), which the
  // dispatcher takes first: their stamps age while they wait.
  MessageDataQueue reportChannel_{kReportChannelCapacity};
  std::unique_ptr<PTPSocket> event_;
  std::unique_ptr<PTPSocket> general_;
  // Made at Start and then only read. Declared after the global pair and
  // before the instances: like the global sockets, they go only once every
  // instance ended.
  struct InterfacePair {
    std::unique_ptr<PTPSocket> event;
    std::unique_ptr<PTPSocket> general;
  };
  std::map<std::string, InterfacePair> layer4Sockets_;
  std::set<std::uint32_t> layer4Indexes_;
  mutable std::mutex mu_;  // guards clients_ and configuring_; never held while an instance is made
  std::map<ContextKey, std::shared_ptr<Client>> clients_;
  std::set<ContextKey> configuring_;  // keys whose instance is being made
  base::StopAny stop_;
  std::jthread dispatcher_;
  std::jthread notifications_;
};

// Makes the process's controller on the first call; later calls do nothing.
void NewController(std::stop_token done, bool peer_delay_multicast,
                   std::map<std::string, core::sources::MulticastIface> multicast_ifaces,
                   ControllerHooks hooks = {});
// The process's controller; null before NewController.
Controller* ControllerInstance();

}  // namespace velkarin::ptp
