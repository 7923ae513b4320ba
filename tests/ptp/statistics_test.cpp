/*
 * Checks how PTP traffic is counted and reported by two separate classes. Statistics gathers the
 * counts of one period through its increments and a shared counter of lost stamps. Log then
 * publishes that period to an event sink and zeroes the counts, while state such as the origin
 * stays readable through Entry. PacketStats sorts recorded datagrams into one entry per source,
 * and the tests enable it before they record. FormatPacketStats prints packet counts as a text
 * table.
 */
#include "ptp/common/statistics.h"

#include <gtest/gtest.h>

#include "core/events/recording_sink.h"
#include "ptp/controller/packet_stats.h"

namespace velkarin::ptp {
namespace {

// Description and identifier get the same text, so a test can find it both in the published event
// and in the entry.
std::shared_ptr<CommonOrigin> NormalOrigin(std::string text, std::string iface) {
  auto o = std::make_shared<CommonOrigin>();
  o->OriginName = "normal";
  o->OriginDescription = text;
  o->OriginIdentifier = text;
  o->OriginIface = std::move(iface);
  return o;
}

// The log source follows a hyphen only when it is not empty. With a null origin the client type
// stays empty.
TEST(Statistics, UriNamesDomainAndLogSource) {
  Statistics with(24, nullptr, false, false, "gm1");
  EXPECT_EQ(with.Entry().URI, "ptp:24-gm1");
  Statistics without(24, nullptr, false, false, "");
  EXPECT_EQ(without.Entry().URI, "ptp:24");
  EXPECT_TRUE(without.Entry().ClientType.empty());
}

TEST(Statistics, LogPublishesThePeriodThenEveryCountIsZero) {
  Statistics stats(0, NormalOrigin("0:eth0:10.0.0.1", "eth0"), true, false, "");
  stats.IncrementSyncMessageIn();
  stats.IncrementSyncMessageIn();
  stats.IncrementDelayReqMessageOut();
  stats.IncrementIrrelevantMulticastMessageIn();
  stats.SetSubscriptions({1, 2, 3});
  stats.SetBMC(true);
  *stats.LostTransmitStamps() += 2;  // as the sockets count them
  core::RecordingEventSink sink;
  stats.Log(sink);
  ASSERT_EQ(sink.Events().size(), 1u);
  // body refers into this local copy, so the copy has to outlive it.
  const auto events = sink.Events();
  const auto& body = events[0].fields["clock_sync"];
  EXPECT_NE(body.dump().find("0:eth0:10.0.0.1"), std::string::npos) << body.dump();
  // The default of -1 tells a missing field from a published zero.
  EXPECT_EQ(body["host"]["ptpstats"].value("lost_transmit_stamps", -1), 2) << body.dump();
  const auto after = stats.Entry();
  EXPECT_EQ(after.LostTransmitStamps, 0);
  // The pointer leads to the live counter that was raised by 2 above, so Log must reset that
  // counter itself and not just the entry.
  EXPECT_EQ(stats.LostTransmitStamps()->load(), 0u);
  EXPECT_EQ(after.Packets.Sync.In, 0);
  EXPECT_EQ(after.Packets.DelayRequest.Out, 0);
  EXPECT_EQ(after.Subscriptions.SyncSubscriptions, 0);
  EXPECT_TRUE(after.IsBMC);  // a state, not a count
  EXPECT_TRUE(after.ServeUnicast);
  EXPECT_EQ(after.ClientIdentifier, "0:eth0:10.0.0.1");
  EXPECT_EQ(after.ClientIface, "eth0");
}

// The domain is set only in the parsed header and not in the two buffer bytes, so the keys below
// can take it only from there.
Message Datagram(std::uint8_t first_byte, std::uint8_t domain, platform::IPAddress from) {
  Message m;
  m.Data.DataBuffer.Data = {first_byte, 2};
  m.Data.SourceIPAddr = platform::UdpAddress{from, 319, {}};
  m.Header.DomainNumber = domain;
  return m;
}

TEST(PacketStats, CountsByFirstByteAndKeepsKeysApart) {
  PacketStats stats([] { return base::WallTime::FromUnixNanos(5); });
  stats.SetEnabled(true);
  const auto a = platform::IPAddress::V4(10, 0, 0, 1);
  stats.Record(Datagram(0x0B, 0, a));
  stats.Record(Datagram(0x1B, 0, a));  // transport bits set
  stats.Record(Datagram(0x00, 0, a));
  stats.Record(Datagram(0x0B, 1, a));
  const auto snap = stats.Snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].first, "010.0.0.1SW");
  EXPECT_EQ(snap[0].second.Packets.Announce.In, 1);
  EXPECT_EQ(snap[0].second.Packets.IrrelevantMulticast.In, 1);
  EXPECT_EQ(snap[0].second.Packets.Sync.In, 1);
  EXPECT_EQ(snap[0].second.LastTimeUpdated.UnixNanos(), 5);
  EXPECT_EQ(snap[1].first, "110.0.0.1SW");

  // Interface "eth1" domain 24 and "eth12" domain 4 join to one text but
  // stay two sources.
  Message one = Datagram(0, 24, a), two = Datagram(0, 4, a);
  one.Data.CMsgData.Ifname = "eth1";
  two.Data.CMsgData.Ifname = "eth12";
  stats.Record(one);
  stats.Record(two);
  EXPECT_EQ(stats.Snapshot().size(), 4u);
}

TEST(PacketStats, The502ndSourceStartsAfresh) {
  PacketStats stats([] { return base::WallTime::FromUnixNanos(1); });
  stats.SetEnabled(true);
  for (int i = 0; i < 501; ++i) {
    stats.Record(Datagram(0, 0, platform::IPAddress::V4(10, 0, static_cast<std::uint8_t>(i / 256),
                                                         static_cast<std::uint8_t>(i % 256))));
  }
  EXPECT_EQ(stats.Snapshot().size(), 501u);
  stats.Record(Datagram(0, 0, platform::IPAddress::V4(10, 9, 9, 9)));
  const auto snap = stats.Snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].second.SrcIP, "10.9.9.9");
  // Enabling again, even when already enabled, drops what was recorded.
  stats.SetEnabled(true);
  EXPECT_TRUE(stats.Snapshot().empty());
}

// A row appears when either number of its pair is above zero, and the other is then printed as 0.
TEST(PacketStats, FormatShowsOnlyPairsWithCounts) {
  core::PTPPackets p;
  EXPECT_EQ(FormatPacketStats("In", "Out", p), "   Packet statistics         In        Out\n");
  p.Sync = {12, 0};
  p.IrrelevantMulticast = {0, 3};
  EXPECT_EQ(FormatPacketStats("In", "Out", p),
            "   Packet statistics         In        Out\n"
            "                Sync         12          0\n"
            "               Other          0          3\n");
}

}  // namespace
}  // namespace velkarin::ptp
