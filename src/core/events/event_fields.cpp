/*
 * Returns a fixed YAML text that describes the fields of the published events. The text is a list
 * of groups, each with a key, a title, a description and its fields, and each field gives its full
 * dotted name, a type and a description. Nothing is computed or read at run time: the view refers
 * to a string literal, so it stays valid for the whole process and needs no owner. Nothing in the
 * function ties the text to the code that publishes, so a key renamed there keeps its old name
 * here until this text is edited as well.
 */
#include "core/events/event_fields.h"

namespace velkarin::core {

// Kept beside the entry records: a field added to an event belongs here
// too (a test walks every event type against this list).
std::string_view EventFieldsYaml() {
  // The raw literal lets descriptions hold quotes and parentheses unescaped; it ends only at the
  // closing parenthesis followed by yaml and a quote. The list starts right after the opening
  // parenthesis, and indentation is part of the YAML, so these lines must not be reindented with
  // the code. Descriptions spanning several lines use ">-", which folds them into one line without
  // a final newline; a text containing a colon and a space needs that form or quotes. Names repeat
  // their group's key: AlgoLogEntry's Frequency, published as "adjustment" under host and algo, is
  // listed as clock_sync.host.algo.adjustment.
  return R"yaml(- key: clock_sync.source
  title: Time-source measurements
  description: >-
    One complete measurement of one time source, published by the servo as it files the sample (the "ts" line
    on standard output carries the same values); and, every 60 s, the associations of the peers behind sources.
  fields:
    - name: clock_sync.source.uri
      type: keyword
      description: >-
        The source: the NTP server's host, or the PTP master's address, domain and clock identity joined by
        colons.
    - name: clock_sync.source.protocol
      type: keyword
      description: Protocol of the source (ptp, ntp, tessarin, ...).
    - name: clock_sync.source.displayname
      type: keyword
      description: The protocol, a colon and the source's display name (its URI when it has none).
    - name: clock_sync.source.configuredname
      type: keyword
      description: The source's configured name; present only when one is configured.
    - name: clock_sync.source.type
      type: keyword
      description: The source's role, primary or secondary.
    - name: clock_sync.source.offset
      type: long
      description: >-
        The source's time minus this host's, in nanoseconds, as measured: positive when this host is behind.
    - name: clock_sync.source.oneway_delay
      type: long
      description: One-way path delay to the source in nanoseconds (half the round trip for NTP).
    - name: clock_sync.source.raw_rms
      type: long
      description: Root mean square of the offsets filed since the last published measurement, in nanoseconds.
    - name: clock_sync.source.ema
      type: long
      description: >-
        Exponential moving average of the source's accepted offsets in nanoseconds; present once the average
        has its seed values.
    - name: clock_sync.source.monitor_only
      type: boolean
      description: The source is measured only and never steers the clock.
    - name: clock_sync.source.peer_identity.id
      type: keyword
      description: Id of the peer identity of the source; the identity is present only for a source that has one.
    - name: clock_sync.source.peer_identity.data
      type: keyword
      description: Descriptive text of the peer identity.
    - name: clock_sync.source.peer_identity.associations
      type: keyword
      description: Associations of the peer identity, as texts.
    - name: clock_sync.source.peer_identity.json_data
      type: object
      description: Descriptive data of the peer identity, as JSON.
    - name: clock_sync.source.peer_identity.json_associations
      type: object
      description: Associations of the peer identity, as JSON.
    - name: clock_sync.source.specific_peer_identity
      type: object
      description: One JSON association of the peer behind the source (association events, with uri only).
- key: clock_sync.host
  title: Host clocks
  description: The state of each host clock, once a second (the "adj" line carries the master clock's).
  fields:
    - name: clock_sync.host.uri
      type: keyword
      description: Name of the host clock in title case (System); also the clock of a steering record.
    - name: clock_sync.host.role
      type: keyword
      description: The clock's role, master (steered from the sources) or slave (following the master clock).
    - name: clock_sync.host.syncedfrom
      type: keyword
      description: For a slave clock, its name, " synced from " and the clock it follows; empty for the master.
    - name: clock_sync.host.raw.accuracy
      type: long
      description: >-
        The clock's offset in nanoseconds: for the master clock the steering offset of the servo's last run
        (the sources' time minus the clock's).
    - name: clock_sync.host.raw.absaccuracy
      type: long
      description: Magnitude of the accuracy in nanoseconds.
    - name: clock_sync.host.raw.granularity
      type: long
      description: Granularity of the clock's readings in nanoseconds.
    - name: clock_sync.host.raw.traceability
      type: long
      description: >-
        Range (largest minus smallest) of the master clock's source offsets over the last second, in
        nanoseconds.
    - name: clock_sync.host.raw.steering_status
      type: keyword
      description: State of the interference monitor (IN_ACTIVE while the agent may adjust the clock, IN_PASSIVE while it only measures).
    - name: clock_sync.host.raw.filtered
      type: boolean
      description: The steering offset was filtered out.
    - name: clock_sync.host.ema.accuracy
      type: long
      description: Moving average of the accuracy in nanoseconds.
    - name: clock_sync.host.ema.absaccuracy
      type: long
      description: Moving average of the magnitude of the accuracy in nanoseconds.
    - name: clock_sync.host.ema.granularity
      type: long
      description: Moving average of the granularity in nanoseconds.
    - name: clock_sync.host.ema.traceability
      type: long
      description: The last traceability range given, in nanoseconds.
- key: clock_sync.host.algo
  title: Steering records
  description: >-
    What the steering algorithm of a host clock decided on each run, with
    clock_sync.advanced.steering.algo_logging; the clock is named by clock_sync.host.uri.
  fields:
    - name: clock_sync.host.algo.adjustment
      type: long
      description: Frequency correction in parts per billion.
    - name: clock_sync.host.algo.pcomponent
      type: double
      description: Proportional part of the correction.
    - name: clock_sync.host.algo.icomponent
      type: double
      description: Integral part of the correction.
    - name: clock_sync.host.algo.dcomponent
      type: double
      description: Derivative part of the correction.
    - name: clock_sync.host.algo.steeringtype
      type: keyword
      description: The algorithm that steered.
    - name: clock_sync.host.algo.filteredoffset
      type: long
      description: The offset the algorithm was given, in nanoseconds.
- key: clock_sync.host.compliance
  title: Host compliance
  description: Accuracy of the host clock as the interference monitor sees it.
  fields:
    - name: clock_sync.host.compliance.accuracy
      type: long
      description: Accuracy in nanoseconds.
    - name: clock_sync.host.compliance.absaccuracy
      type: long
      description: Magnitude of the accuracy in nanoseconds.
    - name: clock_sync.host.compliance.accuracy_ema
      type: long
      description: Moving average of the accuracy in nanoseconds.
    - name: clock_sync.host.compliance.absaccuracy_ema
      type: long
      description: Moving average of the magnitude of the accuracy in nanoseconds.
- key: clock_sync.host.annotation
  title: Annotations
  description: Notes on what the agent did (steps, refused steps, changes of best master, ...), never pruned.
  fields:
    - name: clock_sync.host.annotation.text
      type: text
      description: The note.
    - name: clock_sync.host.annotation.tags
      type: keyword
      description: Its tags, as "step" for a step of the clock.
- key: clock_sync.host.log
  title: Log lines
  description: Every line the agent's components log, also written to the framework log.
  fields:
    - name: clock_sync.host.log.level
      type: keyword
      description: debug, info, warning, error or critical.
    - name: clock_sync.host.log.msg
      type: text
      description: The component's name in brackets, a colon and the message.
- key: clock_sync.host.ptpstats
  title: PTP port statistics
  description: Message and subscription counts of each PTP port instance, published once a second.
  fields:
    - name: clock_sync.host.ptpstats.uri
      type: keyword
      description: The port instance, in title case.
    - name: clock_sync.host.ptpstats.domain
      type: long
      description: PTP domain of the port.
    - name: clock_sync.host.ptpstats.is_bmc
      type: boolean
      description: The agent itself is the best master of the port's domain.
    - name: clock_sync.host.ptpstats.serve_multicast
      type: boolean
      description: The port serves multicast.
    - name: clock_sync.host.ptpstats.serve_unicast
      type: boolean
      description: The port serves unicast.
    - name: clock_sync.host.ptpstats.packets.announce.in
      type: long
      description: Announce messages, received.
    - name: clock_sync.host.ptpstats.packets.announce.out
      type: long
      description: Announce messages, sent.
    - name: clock_sync.host.ptpstats.packets.sync.in
      type: long
      description: Sync messages, received.
    - name: clock_sync.host.ptpstats.packets.sync.out
      type: long
      description: Sync messages, sent.
    - name: clock_sync.host.ptpstats.packets.follow_up.in
      type: long
      description: Follow_Up messages, received.
    - name: clock_sync.host.ptpstats.packets.follow_up.out
      type: long
      description: Follow_Up messages, sent.
    - name: clock_sync.host.ptpstats.packets.delay_req.in
      type: long
      description: Delay_Req (and Pdelay_Req) messages, received.
    - name: clock_sync.host.ptpstats.packets.delay_req.out
      type: long
      description: Delay_Req (and Pdelay_Req) messages, sent.
    - name: clock_sync.host.ptpstats.packets.delay_resp.in
      type: long
      description: Delay_Resp (and Pdelay_Resp) messages, received.
    - name: clock_sync.host.ptpstats.packets.delay_resp.out
      type: long
      description: Delay_Resp (and Pdelay_Resp) messages, sent.
    - name: clock_sync.host.ptpstats.packets.signalling.in
      type: long
      description: Signalling messages, received.
    - name: clock_sync.host.ptpstats.packets.signalling.out
      type: long
      description: Signalling messages, sent.
    - name: clock_sync.host.ptpstats.packets.management.in
      type: long
      description: Management messages, received.
    - name: clock_sync.host.ptpstats.packets.management.out
      type: long
      description: Management messages, sent.
    - name: clock_sync.host.ptpstats.packets.irrelevant_multicast.in
      type: long
      description: Multicast messages the port had no use for, received.
    - name: clock_sync.host.ptpstats.packets.irrelevant_multicast.out
      type: long
      description: Multicast messages the port had no use for, sent.
    - name: clock_sync.host.ptpstats.lost_transmit_stamps
      type: long
      description: Sync and Pdelay_Resp messages sent whose transmit stamp never came or could not be used, so no follow-up went out for them.
    - name: clock_sync.host.ptpstats.subscriptions.announce
      type: long
      description: Unicast Announce subscriptions served.
    - name: clock_sync.host.ptpstats.subscriptions.sync
      type: long
      description: Unicast Sync subscriptions served.
    - name: clock_sync.host.ptpstats.subscriptions.delay_req
      type: long
      description: Unicast Delay_Resp subscriptions served.
    - name: clock_sync.host.ptpstats.origin.type
      type: keyword
      description: What the port serves (normal, tessarin, taas, simulator); the origin is present only with a type.
    - name: clock_sync.host.ptpstats.origin.description
      type: keyword
      description: Description of the port's origin.
    - name: clock_sync.host.ptpstats.origin.vlan
      type: long
      description: VLAN of the origin; present only when not 0.
    - name: clock_sync.host.ptpstats.origin.interface
      type: keyword
      description: Interface of the origin.
    - name: clock_sync.host.ptpstats.origin.identifier
      type: keyword
      description: Identifier of the origin.
- key: clock_sync.host.tessarin.latency
  title: Mesh latency
  description: Distance of a mesh peer as a mesh feed measures it.
  fields:
    - name: clock_sync.host.tessarin.latency.name
      type: keyword
      description: Name of the feed.
    - name: clock_sync.host.tessarin.latency.id
      type: keyword
      description: Peer ID.
    - name: clock_sync.host.tessarin.latency.type
      type: keyword
      description: Kind of the measurement.
    - name: clock_sync.host.tessarin.latency.distance
      type: long
      description: The distance.
- key: clock_sync.host.tessarin.peer
  title: Mesh peers
  description: One peer of the mesh and how the agent scores it.
  fields:
    - name: clock_sync.host.tessarin.peer.name
      type: keyword
      description: Name of the peer.
    - name: clock_sync.host.tessarin.peer.addr
      type: keyword
      description: Address of the peer.
    - name: clock_sync.host.tessarin.peer.id
      type: keyword
      description: Peer ID.
    - name: clock_sync.host.tessarin.peer.distance
      type: float
      description: Root distance of the peer.
    - name: clock_sync.host.tessarin.peer.eos
      type: float
      description: Error of source of the peer.
    - name: clock_sync.host.tessarin.peer.monitor_only
      type: boolean
      description: The peer is followed for monitoring only.
- key: clock_sync.external_device
  title: External devices
  description: >-
    The state of the timing equipment in clock_sync.external_devices, once a second: PTP switches (uri to
    ports), grandmaster appliances (uri to displayname, with osc, ptp and gnss) and time-card temperature
    sensors (uri, device, interface, temp, freq).
  fields:
    - name: clock_sync.external_device.uri
      type: keyword
      description: The device (the switch's URI, the appliance's or the sensor's device name).
    - name: clock_sync.external_device.host
      type: keyword
      description: Host name or address of the device.
    - name: clock_sync.external_device.clockid
      type: keyword
      description: PTP clock identity of the switch.
    - name: clock_sync.external_device.protocol
      type: keyword
      description: Protocol the switch runs.
    - name: clock_sync.external_device.displayname
      type: keyword
      description: Display name of the device.
    - name: clock_sync.external_device.type
      type: keyword
      description: Kind of the device.
    - name: clock_sync.external_device.offset
      type: long
      description: The switch's offset from its master in nanoseconds.
    - name: clock_sync.external_device.absoffset
      type: long
      description: Magnitude of the offset in nanoseconds.
    - name: clock_sync.external_device.oneway_delay
      type: long
      description: The switch's one-way path delay to its master in nanoseconds.
    - name: clock_sync.external_device.master_ports
      type: long
      description: Ports of the switch in the master state.
    - name: clock_sync.external_device.slave_ports
      type: long
      description: Ports of the switch in the slave state.
    - name: clock_sync.external_device.gm_clockid
      type: keyword
      description: Clock identity of the switch's grandmaster.
    - name: clock_sync.external_device.ports
      type: object
      description: The PTP state of each port, by port name.
    - name: clock_sync.external_device.osc.state
      type: keyword
      description: State of the appliance's oscillator.
    - name: clock_sync.external_device.osc.state_id
      type: long
      description: Number of the oscillator state.
    - name: clock_sync.external_device.osc.offset
      type: long
      description: Phase error of the oscillator.
    - name: clock_sync.external_device.osc.description
      type: keyword
      description: Description of the oscillator.
    - name: clock_sync.external_device.ptp.state
      type: keyword
      description: State of the appliance's PTP card.
    - name: clock_sync.external_device.ptp.state_id
      type: long
      description: Number of the PTP state.
    - name: clock_sync.external_device.ptp.clockid
      type: keyword
      description: Clock identity of the PTP card.
    - name: clock_sync.external_device.ptp.serving_unicast
      type: boolean
      description: The card serves unicast.
    - name: clock_sync.external_device.ptp.serving_multicast
      type: boolean
      description: The card serves multicast.
    - name: clock_sync.external_device.ptp.unicast_clients
      type: long
      description: Unicast clients the card serves.
    - name: clock_sync.external_device.gnss.mode
      type: keyword
      description: Mode of the appliance's GNSS reference.
    - name: clock_sync.external_device.gnss.sats_in_view
      type: long
      description: Satellites in view.
    - name: clock_sync.external_device.gnss.description
      type: keyword
      description: Description of the GNSS reference.
    - name: clock_sync.external_device.device
      type: keyword
      description: Serial port of the temperature sensor.
    - name: clock_sync.external_device.interface
      type: keyword
      description: Interface of the time card.
    - name: clock_sync.external_device.temp
      type: long
      description: Temperature reading.
    - name: clock_sync.external_device.freq
      type: long
      description: Frequency correction of the card's clock at the reading.
)yaml";
}

}  // namespace velkarin::core
