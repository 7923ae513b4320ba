/*
 * Finds the PTP hardware clock of a network interface and reads its frequency correction.
 * FindInterfacePHC asks for the PHC index through a short-lived socket, opens the matching
 * /dev/ptp node and gives the descriptor to a DevicePhcClock, which closes it on destruction.
 */
#include "devices/ocptap/phc.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timex.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velkarin::devices::ocptap {
namespace {

class DevicePhcClock final : public PhcClock {
 public:
  explicit DevicePhcClock(int fd) : fd_(fd) {}
  ~DevicePhcClock() override { ::close(fd_); }

  // The clock id packs the descriptor above three low bits set to 3, so fd 5 gives -45.
  // Multiplying by 1000 before dividing keeps fractions of a ppm: a raw 32768, half a ppm, gives
  // 500 ppb.
  base::Result<std::int64_t> FrequencyPPB() override {
    timex tx{};
    tx.modes = 0;  // read only
    // The dynamic clock id of an open PHC device.
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned int>(fd_) << 3) | 3);
    if (::clock_adjtime(clock, &tx) < 0) return base::MakeError(fmt::format("clock_adjtime: {}", std::strerror(errno)));
    // freq is in parts per million with a 16-bit fraction.
    return static_cast<std::int64_t>(tx.freq) * 1000 / 65536;
  }

 private:
  int fd_;
};

}  // namespace

base::Result<std::unique_ptr<PhcClock>> FindInterfacePHC(const std::string& interface) {
  // IFNAMSIZ counts the terminating NUL, so at most 15 characters pass and the copy into ifr_name
  // below fits with its terminator.
  if (interface.empty() || interface.size() >= IFNAMSIZ) return base::MakeError("invalid interface name");
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return base::MakeError(fmt::format("socket: {}", std::strerror(errno)));
  ethtool_ts_info info{};
  info.cmd = ETHTOOL_GET_TS_INFO;
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, interface.c_str(), interface.size() + 1);
  ifr.ifr_data = reinterpret_cast<char*>(&info);
  const int r = ::ioctl(sock, SIOCETHTOOL, &ifr);
  // close may overwrite errno, so the ioctl's value is kept for the message.
  const int saved = errno;
  ::close(sock);
  if (r < 0) return base::MakeError(fmt::format("time-stamping information of {}: {}", interface, std::strerror(saved)));
  // The kernel reports a negative index for an interface without a PHC.
  if (info.phc_index < 0) return base::MakeError(fmt::format("{} has no PHC", interface));
  const std::string path = fmt::format("/dev/ptp{}", info.phc_index);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::MakeError(fmt::format("open {}: {}", path, std::strerror(errno)));
  return std::unique_ptr<PhcClock>(std::make_unique<DevicePhcClock>(fd));
}

}  // namespace velkarin::devices::ocptap
