#include "discipline/phc/phc_device.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace velkarin::discipline::phc {

std::string PHCDevice::GetDeviceName() const { return Interface_name.empty() ? std::string() : Interface_name[0]; }

base::Status PHCDevice::EnableHWTSTAMP() const { return base::MakeError("HWTS not available on windows"); }

std::string PHCDevice::SetSysfsE810PPS(int channel, bool enable, std::string_view sysfs_root) const {
  const std::string name = GetDeviceName();
  const std::string path = fmt::format("{}/{}/device/ptp/ptp{}/period", sysfs_root, name, 0);
  // Opened for appending and never created: the attribute exists only
  // where the card's driver made it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return fmt::format("unable to open {}: {}", path, std::strerror(errno));
  const int flag = enable ? 1 : 0;
  // The flag is the start second and the period: 1 starts a pulse each
  // second, 0 switches the output off.
  const std::string text = fmt::format("{} {} 0 {} 0\n", channel, flag, flag);
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int write_error = n < 0 ? errno : EIO;
  const bool written = n == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written) return fmt::format("could not set {}: {}", path, std::strerror(write_error));
  return fmt::format("set pps on {} channel {} ok", name, channel);
}

PHCDevice NewSystemClockDevice() {
  PHCDevice device;
  device.Interface_name = {"system"};
  device.PhcTsInfo.Phc_index = -1;
  return device;
}

}  // namespace velkarin::discipline::phc
