#include "operator/ssh/host_key.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>

#include "operator/listen_address.h"

namespace velkarin::operators::ssh {
namespace {

constexpr int kRsaBits = 4096;

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
void FreeBio(BIO* bio) { BIO_free(bio); }
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, FreeBio>>;

base::Result<std::string> ReadKeyFile(const std::string& path) {
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::MakeError(fmt::format("open {}: {}", path, SystemErrorText(errno != 0 ? errno : ENOENT)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return base::MakeError(fmt::format("read {}: {}", path, SystemErrorText(errno != 0 ? errno : EIO)));
  return text.str();
}

base::Result<ssh_key> ParsePrivateKey(const std::string& text) {
  ssh_key key = nullptr;
  if (text.find("-----BEGIN ") == std::string::npos) return base::MakeError("ssh: no key found");
  if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK || key == nullptr) {
    return base::MakeError("ssh: the private key cannot be decoded");
  }
  return key;
}

// Writes only where no file exists, readable by the owner alone.
base::Status WriteNewFile(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::MakeError(fmt::format("open {}: {}", path, SystemErrorText(errno)));
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error_number = errno;
      close(fd);
      return base::MakeError(fmt::format("write {}: {}", path, SystemErrorText(error_number)));
    }
    written += static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) return base::MakeError(fmt::format("close {}: {}", path, SystemErrorText(errno)));
  return {};
}

ssh_key NewKey(const std::string& path, bool write, const core::Logger& logger) {
  logger.Info("Generating new ssh key");
  auto pem = GenerateRsaPem();
  if (!pem) logger.Critical("Unable to generate SSH Key");
  auto key = ParsePrivateKey(pem.value());
  if (!key) logger.Critical("Unable to generate SSH Key");
  if (write) {
    if (auto st = WriteNewFile(path, pem.value()); st) {
      logger.Info(fmt::format("Wrote new ssh key to {}", path));
    } else {
      logger.Error(fmt::format("Unable to write ssh key to {}: {}", path, st.error()));
    }
  }
  return key.value();
}

}  // namespace

base::Result<std::string> GenerateRsaPem() {
  PkeyPtr pkey(EVP_RSA_gen(kRsaBits));
  if (!pkey) return base::MakeError("RSA key generation failed");
  PkeyCtxPtr check(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  if (!check || EVP_PKEY_check(check.get()) != 1) return base::MakeError("the new RSA key does not validate");
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey_traditional(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::MakeError("the new RSA key cannot be encoded");
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

ssh_key ConfigureServerKey(const std::string& path, const core::Logger& logger) {
  if (path.empty()) return NewKey(path, false, logger);
  struct stat info {};
  const bool exists = stat(path.c_str(), &info) == 0;
  auto text = ReadKeyFile(path);
  if (!text) {
    logger.Error(fmt::format("Failed to load private key: {}", text.error()));
    if (exists) return NewKey(path, false, logger);
    // A missing file: nothing was read, so nothing parses either.
    logger.Error(fmt::format("Failed to parse private key: {}", ParsePrivateKey("").error()));
    return NewKey(path, true, logger);
  }
  auto key = ParsePrivateKey(text.value());
  if (!key) {
    logger.Error(fmt::format("Failed to parse private key: {}", key.error()));
    return NewKey(path, false, logger);
  }
  return key.value();
}

}  // namespace velkarin::operators::ssh
