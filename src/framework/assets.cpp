#include "framework/assets.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <mutex>

namespace velkarin::framework {

using base::MakeError;

namespace {
std::mutex& Mutex() {
  static std::mutex mu;
  return mu;
}
std::vector<Asset>& Registry() {
  static std::vector<Asset> assets;
  return assets;
}

base::Result<std::string> DecodeBase64(std::string_view text) {
  std::string clean;
  for (char c : text) {
    if (c != '\n' && c != '\r' && c != ' ') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return MakeError("asset is not valid Base64");
  std::string out(clean.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0) return MakeError("asset is not valid Base64");
  // EVP_DecodeBlock counts padding as data: drop one byte per '='.
  std::size_t pad = 0;
  if (!clean.empty() && clean.back() == '=') ++pad;
  if (clean.size() > 1 && clean[clean.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

base::Result<std::string> Inflate(const std::string& data) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return MakeError("asset cannot be decompressed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[16384];
  int rc = Z_OK;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buffer);
    zs.avail_out = sizeof(buffer);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buffer, sizeof(buffer) - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return MakeError("asset is not valid zlib data");
  return out;
}
}  // namespace

base::Result<std::string> DecodeAsset(std::string_view base64_zlib) {
  auto raw = DecodeBase64(base64_zlib);
  if (!raw) return raw;
  return Inflate(raw.value());
}

base::Status RegisterAsset(std::string name, int priority, std::string file, std::string_view base64_zlib) {
  auto yaml = DecodeAsset(base64_zlib);
  if (!yaml) return MakeError("error decoding asset " + name + ": " + yaml.error());
  RegisterAssetText(std::move(name), priority, std::move(file), std::move(yaml.value()));
  return {};
}

void RegisterAssetText(std::string name, int priority, std::string file, std::string yaml) {
  std::lock_guard lock(Mutex());
  Registry().push_back(Asset{std::move(name), priority, std::move(file), std::move(yaml)});
  std::stable_sort(Registry().begin(), Registry().end(),
                   [](const Asset& a, const Asset& b) { return a.priority > b.priority; });
}

std::vector<Asset> RegisteredAssets() {
  std::lock_guard lock(Mutex());
  return Registry();
}

}  // namespace velkarin::framework
