// Discovery by multicast DNS: the DNS reader and writer on hand-made
// packets, the records a node announces and reads back, the service over
// the in-memory network in virtual time, and two services on one link of a
// network namespace of the test's own.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/virtual_time_base.h"
#include "fixtures/netns_thread.h"
#include "p2p/mdns/dns_message.h"
#include "p2p/mdns/mdns_records.h"
#include "p2p/mdns/mdns_service.h"
#include "platform/udp_socket_memory.h"

namespace velkarin::p2p::mdns::mdns_test {
namespace {

using namespace std::chrono_literals;
using platform::IPAddress;
using Bytes = std::vector<std::uint8_t>;

// The parse result is dereferenced unchecked, so callers may only pass text that FromText accepts.
Multiaddr Addr(const std::string& text) { return *Multiaddr::FromText(text); }

// Each call generates a new key, so peers made by separate calls have different IDs and tests can
// tell them apart.
PeerId NewPeer() { return PeerId::FromPublicKey(PrivateKey::Generate(KeyType::kSecp256k1)->public_key()); }

// Each peer a notifier was told of, in order.
class Found {
 public:
  // The callback captures this object, so a Found has to outlive every service that was given its
  // notifier.
  PeerFound Notifier() {
    return [this](const PeerInfo& peer, std::stop_token) { peers_.TrySend(peer); };
  }
  // Waits up to ten seconds of real time, not of the fixture's virtual time, which stands still
  // unless a test advances it. Empty when no peer arrived by then.
  std::optional<PeerInfo> Next() {
    std::stop_source never;
    return peers_.ReceiveFor(base::RealTimeBase(), 10 * base::kSecond, never.get_token());
  }
  std::optional<PeerInfo> Pending() { return peers_.TryReceive(); }

 private:
  base::Channel<PeerInfo> peers_{256};
};

// Datagrams that do not parse are dropped silently, as are those of the other direction; the rest
// keep the order in which they were sent.
std::vector<DnsMessage> Parsed(const std::vector<platform::MemoryDatagram>& datagrams, bool responses) {
  std::vector<DnsMessage> out;
  for (const auto& d : datagrams) {
    auto m = ParseDnsMessage(d.data);
    if (m.ok() && m->IsResponse() == responses) out.push_back(std::move(*m));
  }
  return out;
}

// The suite's tests of the service run it over the in-memory network: its
// host at 10.0.0.1, the interfaces lo and eth0, and time that moves only
// when the test moves it.
class P2pMdns : public ::testing::Test {
 protected:
  static platform::NetInterface Interface(std::string name, int index, std::vector<std::uint8_t> ip) {
    return {std::move(name), index, {}, {{std::move(ip), 8}}, true};
  }

  // The assertion inside leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // end the test as well. The address list is copied into the callback, which therefore stays
  // valid for as long as the service may ask.
  void Start(std::vector<Multiaddr> listen, MdnsOptions options = {}) {
    service_ = std::make_unique<MdnsService>(
        self_, [listen] { return listen; }, std::move(options), found_.Notifier(),
        MdnsEnvironment{host_.get(), &interfaces_, &time_});
    const auto started = service_->Start();
    ASSERT_TRUE(started.ok()) << started.error();
  }

  // The fabric's datagrams once `done` holds for them, within a deadline.
  using Datagrams = std::vector<platform::MemoryDatagram>;
  // Polls every millisecond in real time, because the service sends from its own threads. When the
  // deadline passes it still returns the last snapshot, so the caller has to check the result
  // itself.
  Datagrams SentOnce(const std::function<bool(const Datagrams&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto sent = fabric_.Sent();
    while (!done(sent) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
      sent = fabric_.Sent();
    }
    return sent;
  }
  std::size_t Queries() { return Parsed(fabric_.Sent(), false).size(); }

  void Inject(const Bytes& packet) {
    ASSERT_TRUE(fabric_.Inject({IPAddress::V4(10, 0, 0, 9), kMdnsPort, {}}, {MdnsGroup(), kMdnsPort, {}}, packet));
  }
  // Goes through the real writer, so this overload can only inject what WriteDnsMessage accepts;
  // malformed packets need the overload that takes bytes.
  void Inject(const DnsMessage& message) {
    const auto bytes = WriteDnsMessage(message);
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    Inject(*bytes);
  }

  // Members are destroyed in reverse order, so service_ comes last: it holds pointers to host_,
  // interfaces_ and time_ and calls into found_, and has to be gone before them.
  platform::MemoryUdpFabric fabric_;
  std::unique_ptr<platform::UdpNetwork> host_ = fabric_.Host(IPAddress::V4(10, 0, 0, 1));
  platform::FakeNetInterfaces interfaces_{{Interface("lo", 1, {127, 0, 0, 1}), Interface("eth0", 2, {10, 0, 0, 1})}};
  base::VirtualTimeBase time_;
  const PeerId self_ = NewPeer();
  Found found_;
  std::unique_ptr<MdnsService> service_;
};

// A packet written by hand, field by field.
class Packet {
 public:
  // Keeps only the low eight bits, which U16 relies on when it passes its whole value for the
  // second byte.
  Packet& U8(int v) {
    bytes_.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  // High byte first, as DNS wants it: 0x8400 becomes 0x84, 0x00.
  Packet& U16(int v) { return U8(v >> 8).U8(v); }
  Packet& U32(std::uint32_t v) { return U16(static_cast<int>(v >> 16)).U16(static_cast<int>(v & 0xFFFF)); }
  Packet& Text(std::string_view s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  // Labels, without their end (for a name that ends in a pointer).
  Packet& Labels(std::string_view dotted) {
    // Each label is a length byte and its text: "velkarin.local" gives 8 "velkarin" at start 0 and
    // 5 "local" at start 9, then start is 15, past the size of 14, and the loop ends. Lengths are
    // not checked, which lets the tests write a label of 64 bytes.
    for (std::size_t start = 0; start <= dotted.size();) {
      const std::size_t dot = std::min(dotted.find('.', start), dotted.size());
      U8(static_cast<int>(dot - start)).Text(dotted.substr(start, dot - start));
      start = dot + 1;
    }
    return *this;
  }
  // The zero byte is the empty root label that ends a name.
  Packet& Name(std::string_view dotted) { return Labels(dotted).U8(0); }
  // The two top bits mark a pointer and the other 14 hold an offset from the start of the message,
  // so Pointer(12) is written as 0xC0, 0x0C.
  Packet& Pointer(std::size_t offset) { return U16(0xC000 | static_cast<int>(offset)); }
  // Type, class, TTL and the data with its length.
  Packet& Record(DnsType type, int klass, const Packet& data) {
    // The owner name has to be written before this call. The length always matches the data, so a
    // record that lies about its length has to be spelled out field by field, as the truncated one
    // below is.
    U16(static_cast<int>(type)).U16(klass).U32(120).U16(static_cast<int>(data.size()));
    bytes_.insert(bytes_.end(), data.bytes_.begin(), data.bytes_.end());
    return *this;
  }
  std::size_t size() const { return bytes_.size(); }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// Six 16-bit fields, twelve bytes in all, so whatever is appended first sits at offset 12. The
// counts are not compared with what follows, so a test can announce more than it writes.
Packet Header(int flags, int questions, int answers, int authorities, int additionals) {
  Packet p;
  p.U16(0).U16(flags).U16(questions).U16(answers).U16(authorities).U16(additionals);
  return p;
}

Packet Data() { return {}; }

// A PTR answer, TXT, SRV and A records, every name after the first
// compressed.
Bytes CompressedAnswer() {
  // The flags 0x8400 mark an authoritative response. Pointers count from the start of the whole
  // message, while record data is built in a Packet of its own, so each target is worked out
  // before the record holding it is appended.
  Packet p = Header(0x8400, 0, 1, 0, 3);
  const std::size_t service = p.size();
  p.Name("velkarin.local");
  // The name starts at 12; the length byte of "velkarin" and its eight letters take nine bytes, so
  // the length byte of "local" is at 21.
  const std::size_t local = service + 9;  // the "local" label of the service name
  // The ten bytes skipped are the type, class, TTL and length of the PTR record. With the name
  // ending at 28, its data, and so the instance name, starts at 38.
  const std::size_t instance = p.size() + 10;
  p.Record(DnsType::kPtr, 1, Data().Labels("peer1").Pointer(service));
  // In 0x8001 the low bits are class IN and the top bit is the cache-flush flag; the reader has to
  // split the two.
  p.Pointer(instance).Record(DnsType::kTxt, 0x8001, Data().U8(9).Text("dnsaddr=/").U8(3).Text("k=v"));
  // The host name is the SRV target: behind the two-byte owner pointer, the ten fixed bytes and
  // the six of priority, weight and port. Here that is 72 + 18 = 90.
  const std::size_t host = p.size() + 2 + 10 + 6;
  p.Pointer(instance).Record(DnsType::kSrv, 0x8001, Data().U16(0).U16(0).U16(4001).Labels("peer1").Pointer(local));
  p.Pointer(host).Record(DnsType::kA, 0x8001, Data().U8(10).U8(0).U8(0).U8(7));
  return p.bytes();
}

// A record whose name is reached through `hops` pointers, each pointing at
// the one before it.
Bytes PointerChain(int hops) {
  // The chain hides in the data of a record of a type the reader skips, so its bytes are only read
  // when the second record's name leads there. It needs at least two hops, since the last pointer
  // assumes that the chain ends in one.
  Packet p = Header(0x8400, 0, 2, 0, 0);
  Packet chain;
  // The header, the one-byte root name and the ten fixed bytes of the record put its data at 23.
  const std::size_t start = 12 + 1 + 10;  // the first record's data
  chain.U8(0);
  // The first pointer, at 24, leads to the root byte at 23, the next, at 26, to the pointer at 24,
  // and so on. The loop writes hops - 1 of them; the owner name of the A record is the last one.
  for (int i = 1; i < hops; ++i) chain.Pointer(start + chain.size() - (i == 1 ? 1 : 2));
  p.U8(0).Record(static_cast<DnsType>(99), 1, chain);
  p.Pointer(p.size() - 2).Record(DnsType::kA, 1, Data().U8(10).U8(0).U8(0).U8(1));
  return p.bytes();
}

// check is called only for packets that should be read, so the refused ones can leave it empty.
// For those, error is a part of the message, not the whole of it.
struct ParseCase {
  const char* what;
  Bytes packet;
  std::string error;  // empty: it is read
  std::function<void(const DnsMessage&)> check;
};

TEST_F(P2pMdns, DnsReaderTakesWellFormedPacketsAndRefusesTheOthers) {
  // One byte over the 63 that a label may have.
  const std::string long_label(64, 'x');
  // Legal as a label by itself, but five of them take 5 * 61 + 1 = 306 bytes as a name, so only
  // the limit on the whole name can refuse that case.
  const std::string label60(60, 'y');
  // In the loop case the pointer at 14 leads to 12, which does lie before it, and the name comes
  // round to it again. Comparing a target with the pointer's own position would never stop this;
  // it has to lie before the part of the name being read.
  const std::vector<ParseCase> cases = {
      {"a query", Header(0, 1, 0, 0, 0).Name("velkarin.local").U16(12).U16(0x8001).bytes(), "",
       [](const DnsMessage& m) {
         EXPECT_FALSE(m.IsResponse());
         ASSERT_EQ(m.questions.size(), 1u);
         EXPECT_EQ(m.questions[0], (DnsQuestion{"velkarin.local", 12, 1, true}));
       }},
      {"an answer with PTR, TXT, SRV and A, compressed", CompressedAnswer(), "",
       [](const DnsMessage& m) {
         EXPECT_TRUE(m.IsResponse());
         ASSERT_EQ(m.answers.size(), 1u);
         EXPECT_EQ(m.answers[0].name, "velkarin.local");
         EXPECT_EQ(m.answers[0].ptr, "peer1.velkarin.local");
         EXPECT_FALSE(m.answers[0].cache_flush);
         ASSERT_EQ(m.additionals.size(), 3u);
         EXPECT_EQ(m.additionals[0].name, "peer1.velkarin.local");
         EXPECT_EQ(m.additionals[0].texts, (std::vector<std::string>{"dnsaddr=/", "k=v"}));
         EXPECT_TRUE(m.additionals[0].cache_flush);
         EXPECT_EQ(m.additionals[0].klass, kClassIn);
         // The target is peer1.local and not peer1.velkarin.local, because its pointer enters the
         // service name at the "local" label.
         EXPECT_EQ(m.additionals[1].srv, (DnsSrv{0, 0, 4001, "peer1.local"}));
         EXPECT_EQ(m.additionals[2].name, "peer1.local");
         EXPECT_EQ(m.additionals[2].address, IPAddress::V4(10, 0, 0, 7));
       }},
      {"a record of another type, skipped",
       Header(0x8400, 0, 2, 0, 0)
           .Name("x.local").Record(static_cast<DnsType>(47), 1, Data().U8(1).U8(2).U8(3))
           .Name("y.local").Record(DnsType::kAaaa, 1, Data().U32(0xFE800000).U32(0).U32(0).U32(1))
           .bytes(),
       "",
       [](const DnsMessage& m) {
         // The header announced two answers, but the skipped one leaves no entry. Its length still
         // has to be honoured, or the record behind it would be read from the wrong place.
         ASSERT_EQ(m.answers.size(), 1u);
         EXPECT_EQ(m.answers[0].name, "y.local");
         EXPECT_EQ(m.answers[0].address, *IPAddress::Parse("fe80::1"));
       }},
      {"a name through 128 pointers", PointerChain(128), "",
       [](const DnsMessage& m) {
         ASSERT_EQ(m.answers.size(), 1u);
         EXPECT_EQ(m.answers[0].name, "");
       }},
      {"a name through 129 pointers", PointerChain(129), "too many compression pointers", {}},
      {"a compression loop", Header(0, 1, 0, 0, 0).Labels("a").Pointer(12).U16(12).U16(1).bytes(),
       "does not point back", {}},
      {"a pointer to itself", Header(0, 1, 0, 0, 0).Pointer(12).U16(12).U16(1).bytes(), "does not point back", {}},
      {"a pointer forward", Header(0, 1, 0, 0, 0).Pointer(16).U16(12).U16(1).Name("a").bytes(),
       "does not point back", {}},
      {"a truncated record",
       Header(0x8400, 0, 1, 0, 0).Name("a.local").U16(1).U16(1).U32(120).U16(4).U8(10).U8(0).bytes(),
       "truncated record", {}},
      {"an oversized label", Header(0, 1, 0, 0, 0).Name(long_label).U16(12).U16(1).bytes(),
       "label longer than 63 bytes", {}},
      {"a name over 255 bytes",
       Header(0, 1, 0, 0, 0).Name(fmt::format("{0}.{0}.{0}.{0}.{0}", label60)).U16(12).U16(1).bytes(),
       "name longer than 255 bytes", {}},
      {"an A record of five bytes",
       Header(0x8400, 0, 1, 0, 0).Name("a.local").Record(DnsType::kA, 1, Data().U32(1).U8(2)).bytes(),
       "wrong length", {}},
      {"TXT strings running past their record",
       Header(0x8400, 0, 2, 0, 0)
           .Name("a.local").Record(DnsType::kTxt, 1, Data().U8(5).Text("ab"))
           .Name("b.local").Record(DnsType::kA, 1, Data().U32(1))
           .bytes(),
       "wrong length", {}},
      {"more questions than the packet holds", Header(0, 2, 0, 0, 0).Name("a").U16(12).U16(1).bytes(), "truncated",
       {}},
      {"a packet over 9000 bytes", Bytes(kMaxDnsMessage + 1), "longer than 9000 bytes", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto parsed = ParseDnsMessage(c.packet);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed.ok()) << parsed.error();
      c.check(*parsed);
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_NE(parsed.error().find(c.error), std::string::npos) << parsed.error();
    }
  }
}

std::size_t Occurrences(const Bytes& bytes, std::string_view what) {
  std::size_t n = 0;
  // Stepping one byte past each match also counts overlapping ones. The text looked for should be
  // ASCII: where char is signed, a byte of 0x80 or more would never compare equal.
  for (auto it = bytes.begin(); (it = std::search(it, bytes.end(), what.begin(), what.end())) != bytes.end(); ++it) ++n;
  return n;
}

TEST_F(P2pMdns, WhatTheWriterWritesReadsBackAndEachNameSuffixIsWrittenOnce) {
  const PeerId self = NewPeer();
  // Both addresses are full ones with the peer ID, and the service, instance and host names of the
  // response share suffixes, which gives the writer something to compress.
  DnsMessage message = ServiceResponse(
      {"velkarin.local", "abcdefghijklmnopqrstuvwxyz0123456789",
       {Addr("/ip4/10.0.0.1/tcp/4001/p2p/" + self.ToText()), Addr("/ip4/10.0.0.2/tcp/4001/p2p/" + self.ToText())}});
  // Names that differ in case only, and labels holding a dot and a backslash.
  message.questions.push_back({"My\\.Printer\\\\2._ipp._tcp.local", 12, 1, false});
  message.questions.push_back({"VELKARIN.local", 255, 255, true});
  const auto written = WriteDnsMessage(message);
  ASSERT_TRUE(written.ok()) << written.error();
  const auto read = ParseDnsMessage(*written);
  ASSERT_TRUE(read.ok()) << read.error();
  // Compares whole messages, so the order of records, the flags and the case of every name have to
  // survive the round trip.
  EXPECT_EQ(*read, message);
  // The length byte is part of the text looked for, so this counts labels written out and not the
  // word inside other data.
  EXPECT_EQ(Occurrences(*written, "\5local"), 1u);
  EXPECT_EQ(Occurrences(*written, "\x08velkarin"), 1u);
  // The upper-case label is written out in full: a pointer to the lower-case one would read back
  // in the wrong case. Its "local" is still shared, as the count of one above shows.
  EXPECT_EQ(Occurrences(*written, "\x08VELKARIN"), 1u);
}

TEST_F(P2pMdns, WriterRefusesWhatItCannotWriteFaithfully) {
  // Starts from a TXT record for a.local and lets each case spoil it in the way its label says.
  auto with_answer = [](std::function<void(DnsRecord&)> change) {
    DnsMessage m;
    DnsRecord r;
    r.name = "a.local";
    r.type = static_cast<std::uint16_t>(DnsType::kTxt);
    change(r);
    m.answers.push_back(r);
    return m;
  };
  // The sizes sit just over their limits. Five labels of 50 make a name of 5 * 51 + 1 = 256 bytes.
  // Of TXT strings taking 256 bytes each with their length, 35 would fit in 9000 bytes with
  // header, name and fixed fields (8991), and 36 do not.
  const struct {
    const char* what;
    DnsMessage message;
  } cases[] = {
      {"a label of 64 bytes", with_answer([](DnsRecord& r) { r.name = std::string(64, 'x') + ".local"; })},
      {"a name of 256 bytes",
       with_answer([](DnsRecord& r) { r.name = fmt::format("{0}.{0}.{0}.{0}.{0}", std::string(50, 'z')); })},
      {"an empty label", with_answer([](DnsRecord& r) { r.name = "a..local"; })},
      {"a dangling backslash", with_answer([](DnsRecord& r) { r.name = "a\\"; })},
      {"a TXT string of 256 bytes", with_answer([](DnsRecord& r) { r.texts = {std::string(256, 't')}; })},
      {"an A record with an IPv6 address", with_answer([](DnsRecord& r) {
         r.type = static_cast<std::uint16_t>(DnsType::kA);
         r.address = *IPAddress::Parse("fe80::1");
       })},
      {"a type it does not know", with_answer([](DnsRecord& r) { r.type = 99; })},
      {"a message over 9000 bytes",
       with_answer([](DnsRecord& r) { r.texts = std::vector<std::string>(36, std::string(255, 'm')); })},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(WriteDnsMessage(c.message).ok()) << c.what;
  }
}

TEST_F(P2pMdns, AnnouncedAddressesExpandTheUnspecifiedAddressAndLeaveOutLoopback) {
  const PeerId self = NewPeer();
  const std::string p2p = "/p2p/" + self.ToText();
  // Covers both unspecified addresses, both loopbacks, an address that already ends in the peer ID
  // and a DNS name, which is kept although it is no IP address.
  const std::vector<Multiaddr> listen = {
      Addr("/ip4/0.0.0.0/tcp/65107"), Addr("/ip4/127.0.0.1/tcp/65107"), Addr("/ip6/::1/tcp/65107"),
      Addr("/ip6/::/tcp/65107"),      Addr("/ip4/192.168.7.7/tcp/1" + p2p), Addr("/dns4/node.example/tcp/2"),
  };
  // Holds a loopback address and a repeated one, neither of which may show in the result.
  const std::vector<IPAddress> interface = {IPAddress::V4(10, 1, 0, 5), IPAddress::V4(127, 0, 0, 1),
                                            IPAddress::V4(172, 16, 0, 9), IPAddress::V4(10, 1, 0, 5)};
  EXPECT_EQ(AnnouncedAddresses(listen, interface, self),
            (std::vector{Addr("/ip4/10.1.0.5/tcp/65107" + p2p), Addr("/ip4/172.16.0.9/tcp/65107" + p2p),
                         Addr("/ip4/192.168.7.7/tcp/1" + p2p), Addr("/dns4/node.example/tcp/2" + p2p)}));
}

// change edits a response that would be accepted as it stands, so a refusal comes from that edit
// alone.
struct PeersCase {
  const char* what;
  std::function<void(DnsMessage&)> change;
  bool found;  // the other peer, with the one good address
};

TEST_F(P2pMdns, PeersFromAResponseComeFromItsDnsaddrStringsInEitherSection) {
  const PeerId self = NewPeer(), other = NewPeer(), third = NewPeer();
  const std::string service = "velkarin.local", own_name = "ownpeernameownpeernameownpeername";
  const std::string good = "dnsaddr=/ip4/10.0.0.2/tcp/4001/p2p/" + other.ToText();
  // The TXT record is the first of the additional section in what ServiceResponse builds; the
  // cases below rely on that position.
  auto texts = [](DnsMessage& m, std::vector<std::string> t) { m.additionals[0].texts = std::move(t); };
  const std::vector<PeersCase> cases = {
      {"TXT in the additional section", [](DnsMessage&) {}, true},
      {"TXT in the answer section",
       [](DnsMessage& m) {
         // Copied before it is erased, so that the strings end up in the answer section only.
         m.answers.push_back(m.additionals[0]);
         m.additionals.erase(m.additionals.begin());
       },
       true},
      {"strings that are bad, loopback, bare or another peer's left out",
       [&](DnsMessage& m) {
         // The good string appears twice among the bad ones, so the single address expected below
         // also shows that duplicates are merged.
         texts(m, {"dnsaddr=/ip4/127.0.0.1/tcp/4001/p2p/" + other.ToText(), "dnsaddr=not an address",
                   "dnsaddr=/ip4/10.0.0.2/tcp/4001", "k=v", "dnsaddr=/p2p/" + other.ToText(), good,
                   "dnsaddr=/ip4/10.0.0.3/tcp/4001/p2p/" + third.ToText(), good});
       },
       true},
      {"only loopback", [&](DnsMessage& m) { texts(m, {"dnsaddr=/ip4/127.0.0.1/tcp/4001/p2p/" + other.ToText()}); },
       false},
      {"our own peer ID", [&](DnsMessage& m) { texts(m, {"dnsaddr=/ip4/10.0.0.2/tcp/4001/p2p/" + self.ToText()}); },
       false},
      {"our own peer name",
       [&](DnsMessage& m) {
         // The PTR and the TXT owner are renamed together so that they still match; otherwise the
         // response would be refused as one about another instance, and the check of our own name
         // would go untested.
         m.answers[0].ptr = own_name + "." + service;
         m.additionals[0].name = m.answers[0].ptr;
       },
       false},
      {"another service's PTR", [](DnsMessage& m) { m.answers[0].name = "_p2p._udp.local"; }, false},
      {"TXT of another instance", [](DnsMessage& m) { m.additionals[0].name = "someoneelse.velkarin.local"; }, false},
      {"a query", [](DnsMessage& m) { m.flags = 0; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built afresh for each case, since the edits would otherwise pile up.
    DnsMessage response = ServiceResponse({service, "otherpeernameotherpeernameotherpe", {}});
    response.additionals[0].texts = {good};
    c.change(response);
    const auto peers = PeersFromResponse(response, service, own_name, self);
    if (!c.found) {
      EXPECT_TRUE(peers.empty());
      continue;
    }
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].id, other);
    // The peer ID is reported apart from the address, so the /p2p part is gone from it.
    EXPECT_EQ(peers[0].addresses, std::vector{Addr("/ip4/10.0.0.2/tcp/4001")});
  }
}

TEST_F(P2pMdns, QueriesAtStartAndEachIntervalAndAnswersWithItsRecords) {
  ASSERT_NO_FATAL_FAILURE(Start({Addr("/ip4/0.0.0.0/tcp/65107"), Addr("/ip4/127.0.0.1/tcp/65107")}));
  // The query of the start comes back to the service, which answers it.
  const auto sent = SentOnce([](const auto& s) { return !Parsed(s, true).empty(); });
  const auto queries = Parsed(sent, false);
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0], ServiceQuery("velkarin.local"));
  EXPECT_EQ(sent.front().to, (platform::UdpAddress{MdnsGroup(), kMdnsPort, {}}));

  const auto answers = Parsed(sent, true);
  ASSERT_EQ(answers.size(), 1u);
  const DnsMessage& answer = answers[0];
  const std::string instance = service_->PeerName() + ".velkarin.local";
  ASSERT_EQ(answer.answers.size(), 1u);
  EXPECT_EQ(answer.answers[0].ptr, instance);
  EXPECT_GE(service_->PeerName().size(), 32u);
  ASSERT_EQ(answer.additionals.size(), 3u);
  EXPECT_EQ(answer.additionals[0].name, instance);
  // The unspecified address was expanded from eth0 alone; neither the lo interface nor the
  // loopback listen address is announced.
  EXPECT_EQ(answer.additionals[0].texts,
            std::vector<std::string>{"dnsaddr=/ip4/10.0.0.1/tcp/65107/p2p/" + self_.ToText()});
  EXPECT_EQ(answer.additionals[1].srv, (DnsSrv{0, 0, 65107, service_->PeerName() + ".local"}));
  EXPECT_EQ(answer.additionals[2].address, IPAddress::V4(10, 0, 0, 1));

  // Time may only move once the service sleeps on it; an advance before that would not count
  // towards the interval.
  ASSERT_TRUE(time_.WaitForSleepers(1));
  // Nine seconds bring no second query, and one more does, which pins the default interval to ten.
  time_.Advance(9s);
  ASSERT_TRUE(time_.WaitForSleepers(1));
  EXPECT_EQ(Queries(), 1u);
  time_.Advance(1s);
  // The result is not used: if the second query never comes, the wait runs out and the count below
  // fails.
  SentOnce([](const auto& s) { return Parsed(s, false).size() == 2; });
  EXPECT_EQ(Queries(), 2u);
}

TEST_F(P2pMdns, TellsOfPeersButNotOfItselfNorOfBadPackets) {
  ASSERT_NO_FATAL_FAILURE(Start({Addr("/ip4/10.0.0.1/tcp/65107")}));
  const PeerId other = NewPeer();
  const Multiaddr other_address = Addr("/ip4/10.0.0.9/tcp/4001");
  const std::string name = "otherpeernameotherpeernameotherpe";

  // Shorter than a DNS header. This packet, the compression loop and the oversized one after it
  // must not stop the service from reading on.
  Inject(Bytes{0xde, 0xad});
  Inject(Header(0, 1, 0, 0, 0).Labels("a").Pointer(12).U16(12).U16(1).bytes());
  Inject(Bytes(kMaxDnsMessage + 1, 0));
  // Names another peer but under the service's own peer name, so only the check of that name can
  // refuse it. Its address ends in 8, so it would be recognised if it got through.
  Inject(ServiceResponse(
      {"velkarin.local", service_->PeerName(), {Addr("/ip4/10.0.0.8/tcp/1/p2p/" + other.ToText())}}));
  // The reverse: a foreign peer name, but our own peer ID in the address.
  Inject(ServiceResponse({"velkarin.local", name, {Addr("/ip4/10.0.0.9/tcp/4001/p2p/" + self_.ToText())}}));
  Inject(ServiceResponse({"velkarin.local", name, {other_address.Join(Addr("/p2p/" + other.ToText()))}}));

  // Datagrams are handled in order: one wrongly taken would come first.
  const auto first = found_.Next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->id, other);
  EXPECT_EQ(first->addresses, std::vector{other_address});
}

TEST_F(P2pMdns, StopEndsANotifierThatWaitsAndTheServiceStartsAgain) {
  // It has no room and nobody receives from it, so a Send can only end through its stop token.
  base::Channel<PeerInfo> nobody_takes(0);
  std::atomic<bool> waiting{false};
  // The notifier refers to locals of this test while service_ belongs to the fixture and outlives
  // the body, which is why the service is reset at the end.
  service_ = std::make_unique<MdnsService>(
      self_, [] { return std::vector{Addr("/ip4/10.0.0.1/tcp/65107")}; }, MdnsOptions{},
      [&](const PeerInfo& peer, std::stop_token stop) {
        waiting = true;
        waiting.notify_all();
        nobody_takes.Send(peer, stop);
      },
      MdnsEnvironment{host_.get(), &interfaces_, &time_});
  ASSERT_TRUE(service_->Start().ok());
  const PeerId other = NewPeer();
  Inject(ServiceResponse({"velkarin.local", "otherpeernameotherpeernameotherpe",
                          {Addr("/ip4/10.0.0.9/tcp/4001/p2p/" + other.ToText())}}));
  // Makes sure that the notifier has been entered before Stop is called. There is no time limit
  // here, so a peer that is never reported hangs the test.
  waiting.wait(false);
  // Has to request the stop that the notifier's Send waits on; otherwise it would wait for a call
  // that cannot return.
  service_->Stop();
  const auto again = service_->Start();
  EXPECT_TRUE(again.ok()) << again.error();
  service_.reset();  // before the notifier's channel goes
}

TEST_F(P2pMdns, StartRefusesAnUnknownInterfaceAHostWithoutOneAFailedJoinAndASecondStart) {
  // Each service lives only for this call, so one attempt leaves nothing running that could
  // disturb the next.
  auto start = [&](MdnsOptions options) {
    MdnsService service(self_, [] { return std::vector<Multiaddr>{}; }, std::move(options), found_.Notifier(),
                        MdnsEnvironment{host_.get(), &interfaces_, &time_});
    return service.Start();
  };
  const auto unknown = start({.interface = "eth9"});
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().find(platform::kNoSuchInterface), std::string::npos) << unknown.error();

  platform::FakeNetInterfaces only_loopback({Interface("lo", 1, {127, 0, 0, 1})});
  MdnsService lonely(self_, [] { return std::vector<Multiaddr>{}; }, {}, found_.Notifier(),
                     MdnsEnvironment{host_.get(), &only_loopback, &time_});
  EXPECT_FALSE(lonely.Start().ok());

  // eth0 exists, so the refusal can only come from the join.
  fabric_.FailJoins("setsockopt: no such device");
  EXPECT_FALSE(start({.interface = "eth0"}).ok());
  fabric_.FailJoins("");

  // The first start has to work, so that the second is refused for being a second one.
  ASSERT_NO_FATAL_FAILURE(Start({}));
  EXPECT_FALSE(service_->Start().ok());
}

// A named network namespace of this test, removed when it ends.
class TestNamespace {
 public:
  // The process ID keeps parallel test processes apart and the counter the instances within one.
  // Creation fails without the privilege or the tool, which made() reports so that the test can be
  // skipped.
  TestNamespace() : name_(fmt::format("vk-mdns-{}-{}", ::getpid(), Counter()++)) { made_ = Ip("netns add " + name_); }
  ~TestNamespace() {
    if (made_) Ip("netns del " + name_);
  }
  TestNamespace(const TestNamespace&) = delete;
  TestNamespace& operator=(const TestNamespace&) = delete;

  bool made() const { return made_; }
  bool Run(const std::string& command) { return Ip("-n " + name_ + " " + command); }
  // Runs `body` on a thread that entered the namespace (a network
  // namespace is per thread); the threads it starts stay in it.
  bool Enter(const std::function<void()>& body) const { return fixtures::RunInNamespace(name_, body); }

 private:
  // The counter is a static inside a function, so all instances share it and it is set up at first
  // use.
  static std::atomic<int>& Counter() {
    static std::atomic<int> n{0};
    return n;
  }
  // Output is thrown away and only an exit status of 0 counts as success. The arguments go through
  // a shell unquoted, so they must hold nothing that it would interpret.
  static bool Ip(const std::string& args) { return std::system(("ip " + args + " >/dev/null 2>&1").c_str()) == 0; }

  std::string name_;
  bool made_ = false;
};

TEST_F(P2pMdns, TwoServicesOnOneLinkFindEachOtherButNeverThemselves) {
  TestNamespace ns;
  if (!ns.made()) GTEST_SKIP() << "needs CAP_SYS_ADMIN and ip(8) for a network namespace";
  ASSERT_TRUE(ns.Run("link set lo up"));
  // A veth interface has a carrier only while both ends are up, so m1 is brought up too although
  // nothing uses it.
  ASSERT_TRUE(ns.Run("link add m0 type veth peer name m1"));
  ASSERT_TRUE(ns.Run("addr add 10.53.0.1/24 dev m0"));
  ASSERT_TRUE(ns.Run("link set m0 up") && ns.Run("link set m1 up"));
  // Sends multicast out through m0; the new namespace has no default route that would cover the
  // group.
  ASSERT_TRUE(ns.Run("route add 224.0.0.0/4 dev m0"));

  const PeerId a_id = NewPeer(), b_id = NewPeer();
  Found a_found, b_found;
  std::unique_ptr<MdnsService> a, b;
  // The services are made and started inside the namespace, so their sockets and threads belong to
  // it and go on working there after this thread is done. No environment is passed, so they run
  // without the fixture's in-memory network and virtual clock.
  ASSERT_TRUE(ns.Enter([&] {
    a = std::make_unique<MdnsService>(
        a_id, [] { return std::vector{Addr("/ip4/0.0.0.0/tcp/4001"), Addr("/ip4/127.0.0.1/tcp/4001")}; },
        MdnsOptions{.interface = "m0"}, a_found.Notifier());
    // Every interface: m0 is the only one up with an address other than loopback.
    b = std::make_unique<MdnsService>(
        b_id, [] { return std::vector{Addr("/ip4/0.0.0.0/tcp/4002")}; }, MdnsOptions{}, b_found.Notifier());
    const auto a_started = a->Start();
    ASSERT_TRUE(a_started.ok()) << a_started.error();
    const auto b_started = b->Start();
    ASSERT_TRUE(b_started.ok()) << b_started.error();
  }));
  // A failed assertion in the lambda returns only from the lambda, so the test has to stop here
  // itself.
  ASSERT_FALSE(HasFatalFailure());
  const auto by_a = a_found.Next();
  const auto by_b = b_found.Next();
  ASSERT_TRUE(by_a && by_b) << "a found b: " << by_a.has_value() << ", b found a: " << by_b.has_value();
  EXPECT_EQ(by_a->id, b_id);
  // Both services share the one address of m0, so the port tells them apart: 4002 is b's and 4001
  // is a's.
  EXPECT_EQ(by_a->addresses, std::vector{Addr("/ip4/10.53.0.1/tcp/4002")});
  EXPECT_EQ(by_b->id, a_id);
  EXPECT_EQ(by_b->addresses, std::vector{Addr("/ip4/10.53.0.1/tcp/4001")});
  // Both are stopped before the channels are drained, so that no further peer arrives while the
  // loops below look at what is left.
  a->Stop();
  b->Stop();
  // Each also heard its own answers the whole time.
  while (auto more = a_found.Pending()) EXPECT_EQ(more->id, b_id);
  while (auto more = b_found.Pending()) EXPECT_EQ(more->id, a_id);
}

}  // namespace
}  // namespace velkarin::p2p::mdns::mdns_test
