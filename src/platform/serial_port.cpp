#include "platform/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

namespace velkarin::platform {
namespace {

std::optional<speed_t> SpeedOf(std::int64_t baud) {
  switch (baud) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 2500000: return B2500000;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    case 4000000: return B4000000;
    default: return std::nullopt;
  }
}

// How long a write waits for a port that takes no more bytes.
constexpr int kWriteStallMs = 5000;

class TermiosSerialPort final : public SerialPort {
 public:
  TermiosSerialPort(std::string path, int fd, int wake) : path_(std::move(path)), fd_(fd), wake_(wake) {}
  ~TermiosSerialPort() override {
    ::close(fd_);
    ::close(wake_);
  }

  base::Status Write(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(write_mu_);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return Failure("write");
      pollfd p{fd_, POLLOUT, 0};
      const int r = ::poll(&p, 1, kWriteStallMs);
      if (r == 0) return base::MakeError(fmt::format("write {}: timed out", path_));
      if (r < 0 && errno != EINTR) return Failure("write");
      if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (p.revents & POLLOUT) == 0) {
        return base::MakeError(fmt::format("write {}: port hung up", path_));
      }
    }
    return {};
  }

  base::Result<std::size_t> Read(std::span<std::uint8_t> buffer, std::stop_token stop) override {
    std::lock_guard lock(read_mu_);
    if (buffer.empty()) return std::size_t{0};
    DrainWake();
    const int wake = wake_;
    std::stop_callback on_stop(stop, [wake] {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(wake, &one, sizeof one);
    });
    while (true) {
      if (stop.stop_requested()) return std::size_t{0};
      const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return base::MakeError(std::string(kSerialEOF));
      if (errno == EIO) return base::MakeError(std::string(kSerialEOF));  // a pseudo-terminal's hang-up
      if (errno != EAGAIN && errno != EINTR) return Failure("read");
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return Failure("read");
      if ((p[0].revents & POLLIN) == 0 && (p[0].revents & (POLLHUP | POLLERR)) != 0) {
        return base::MakeError(std::string(kSerialEOF));
      }
    }
  }

 private:
  base::Error Failure(std::string_view op) const {
    return base::MakeError(fmt::format("{} {}: {}", op, path_, std::strerror(errno)));
  }
  void DrainWake() {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wake_, &count, sizeof count);
  }

  std::string path_;
  int fd_;
  int wake_;  // eventfd a stop writes to, so a waiting poll returns
  std::mutex write_mu_;
  std::mutex read_mu_;
};

}  // namespace

base::Result<std::unique_ptr<SerialPort>> OpenSerialPort(const std::string& path, std::int64_t baud) {
  const auto speed = SpeedOf(baud);
  if (!speed) return base::MakeError(fmt::format("open {}: unsupported baud rate {}", path, baud));
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::MakeError(fmt::format("open {}: {}", path, std::strerror(errno)));
  const auto fail = [&](std::string_view op) -> base::Error {
    const int saved = errno;
    ::close(fd);
    return base::MakeError(fmt::format("{} {}: {}", op, path, std::strerror(saved)));
  };
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return fail("open");
  ::cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CSIZE | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (::cfsetispeed(&tio, *speed) != 0 || ::cfsetospeed(&tio, *speed) != 0) return fail("open");
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return fail("open");
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) return fail("open");
  return std::unique_ptr<SerialPort>(new TermiosSerialPort(path, fd, wake));
}

}  // namespace velkarin::platform
