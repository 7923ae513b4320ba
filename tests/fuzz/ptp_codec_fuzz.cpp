// Feeds arbitrary datagrams to the PTP codec: the header, the record its
// type names, and the TLV walk of a Signalling message. Every record that
// decodes must encode back to the bytes it came from, and the walk must
// stay inside the datagram.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "fuzz_input.h"
#include "ptp/common/messages.h"

namespace {

using namespace velkarin::ptp;

template <class R>
void RoundTrip(std::span<const std::uint8_t> data) {
  R record;
  if (!record.Decode(data)) return;
  const auto again = record.Encode();
  if (std::memcmp(again.data(), data.data(), R::kSize) != 0) std::abort();
}

}  // namespace

VELKARIN_FUZZ_TARGET(ptp_codec) {
  const std::span<const std::uint8_t> datagram(data, size);
  HeaderField header;
  if (!header.Decode(datagram)) return 0;
  RoundTrip<HeaderField>(datagram);
  (void)header.ValidateHeader();
  switch (header.GetType()) {
    case kSync: RoundTrip<SyncMessage>(datagram); break;
    case kDelayReq: RoundTrip<DelayRequestMessage>(datagram); break;
    case kPDelayReq: RoundTrip<PDelayRequestMessage>(datagram); break;
    case kPDelayResp: RoundTrip<PDelayResponseMessage>(datagram); break;
    case kFollowUp: RoundTrip<FollowUpMessage>(datagram); break;
    case kDelayResp: RoundTrip<DelayResponseMessage>(datagram); break;
    case kPDelayRespFollowUp: RoundTrip<PDelayResponseFollowUpMessage>(datagram); break;
    case kAnnounce: {
      RoundTrip<AnnounceMessage>(datagram);
      AnnounceMessage a;
      if (a.Decode(datagram)) {
        const BMCSet s = a.GetBMCSet();
        BMCSet t = s;
        t.StepsRemoved = static_cast<std::uint16_t>(s.StepsRemoved + 1);
        if (BMCSetCmp(&s, &t) != -BMCSetCmp(&t, &s)) std::abort();
      }
      break;
    }
    case kSignalling: {
      RoundTrip<SignallingMessage>(datagram);
      WalkTLVs(datagram, header.MessageLength, [&](const TLVView& tlv) {
        if (tlv.Bytes.data() < data || tlv.Bytes.data() + tlv.Bytes.size() > data + size) std::abort();
        switch (tlv.Type) {
          case kRequestUnicastTransmission: RoundTrip<RequestUnicastTransmissionTLV>(tlv.Bytes); break;
          case kGrantUnicastTransmission: RoundTrip<GrantUnicastTransmissionTLV>(tlv.Bytes); break;
          case kCancelUnicastTransmission: RoundTrip<CancelUnicastTransmissionTLV>(tlv.Bytes); break;
          case kAcknowledgeCancelUnicastTransmission:
            RoundTrip<AcknowledgeCancelUnicastTransmissionTLV>(tlv.Bytes);
            break;
          default: break;
        }
        return true;
      });
      break;
    }
    default: break;
  }
  return 0;
}
