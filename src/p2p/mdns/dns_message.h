#pragma once
// DNS messages as multicast DNS carries them: the header, the questions and
// the answer, authority and additional records. PTR, TXT, SRV, A and AAAA
// records are read into their fields; records of other types are checked
// for length and left out. Names are read through compression pointers and
// written with them.
//
// Every message comes from the network, so reading is bounded: at most
// kMaxDnsMessage bytes, labels of at most 63 bytes, names of at most 255,
// each compression pointer going back before the labels read so far and at
// most kMaxNameJumps of them in a name. Anything else refuses the whole
// message.
//
// A name is its labels joined by dots, without the trailing dot of the
// root ("velkarin.local"; the root itself is ""). A dot or a backslash
// inside a label is written "\." or "\\", so that every name read writes
// back the same.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/udp_socket.h"

namespace velkarin::p2p::mdns {

inline constexpr std::size_t kMaxDnsMessage = platform::kMaxJumboDatagram;
inline constexpr std::size_t kMaxLabel = 63;
inline constexpr std::size_t kMaxName = 255;
inline constexpr int kMaxNameJumps = 128;
inline constexpr std::size_t kMaxTxtString = 255;

enum class DnsType : std::uint16_t {
  kA = 1,
  kPtr = 12,
  kTxt = 16,
  kAaaa = 28,
  kSrv = 33,
  kAny = 255,
};

inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::uint16_t kClassAny = 255;

// Header flags.
inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;

struct DnsQuestion {
  std::string name{};
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;
  bool unicast_response = false;  // the top bit of the class (a QU question)
  bool operator==(const DnsQuestion&) const = default;
};

struct DnsSrv {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  std::string target{};
  bool operator==(const DnsSrv&) const = default;
};

// One resource record; of the data fields only the one of its type is set.
struct DnsRecord {
  std::string name{};
  std::uint16_t type = 0;
  std::uint16_t klass = kClassIn;
  bool cache_flush = false;  // the top bit of the class
  std::uint32_t ttl = 0;
  std::string ptr{};                // PTR: the name pointed to
  std::vector<std::string> texts{};  // TXT: its strings, each at most 255 bytes
  DnsSrv srv{};                     // SRV
  platform::IPAddress address{};    // A (4 bytes), AAAA (16 bytes)
  bool operator==(const DnsRecord&) const = default;
};

struct DnsMessage {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<DnsQuestion> questions{};
  std::vector<DnsRecord> answers{};
  std::vector<DnsRecord> authorities{};
  std::vector<DnsRecord> additionals{};

  bool IsResponse() const { return (flags & kFlagResponse) != 0; }
  bool operator==(const DnsMessage&) const = default;
};

// Reads one message; an error says what was wrong with it.
base::Result<DnsMessage> ParseDnsMessage(std::span<const std::uint8_t> packet);

// Writes the message, each name compressed against the names before it.
// Refused: a name or label too long or with an empty label, a TXT string
// longer than 255 bytes, an A or AAAA record without an address of its
// size, a record of a type it cannot write, or a message longer than
// kMaxDnsMessage.
base::Result<std::vector<std::uint8_t>> WriteDnsMessage(const DnsMessage& message);

// Whether two names are the same, ASCII letters compared without case.
bool SameName(std::string_view a, std::string_view b);

}  // namespace velkarin::p2p::mdns
