#include "operator/ssh/authorised_keys.h"

#include <fmt/format.h>
#include <libssh/libssh.h>

namespace velkarin::operators::ssh {
namespace {

struct ParsedKey {
  std::string type;  // the key's type name, "ssh-ed25519"
  std::string blob;  // the base64 text of its wire encoding
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (IsBlank(text.front()) || text.front() == '\r')) text.remove_prefix(1);
  while (!text.empty() && (IsBlank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

std::string_view NextField(std::string_view& text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  std::size_t end = 0;
  while (end < text.size() && !IsBlank(text[end])) ++end;
  const std::string_view field = text.substr(0, end);
  text.remove_prefix(end);
  return field;
}

// The options field: up to the first blank outside double quotes.
std::string_view OptionsField(std::string_view& text) {
  bool quoted = false;
  std::size_t end = 0;
  for (; end < text.size(); ++end) {
    if (text[end] == '\\' && end + 1 < text.size()) {
      ++end;
    } else if (text[end] == '"') {
      quoted = !quoted;
    } else if (!quoted && IsBlank(text[end])) {
      break;
    }
  }
  const std::string_view field = text.substr(0, end);
  text.remove_prefix(end);
  return field;
}

// "type base64 [comment]", the key decoded and its type matching the name.
std::optional<ParsedKey> ParseAuthorisedKey(std::string_view text) {
  const std::string type(NextField(text));
  const std::string encoded(NextField(text));
  if (type.empty() || encoded.empty()) return std::nullopt;
  const enum ssh_keytypes_e named = ssh_key_type_from_name(type.c_str());
  if (named == SSH_KEYTYPE_UNKNOWN) return std::nullopt;
  ssh_key key = nullptr;
  if (ssh_pki_import_pubkey_base64(encoded.c_str(), named, &key) != SSH_OK) return std::nullopt;
  std::optional<ParsedKey> parsed;
  const char* actual = ssh_key_type_to_char(ssh_key_type(key));
  if (std::optional<std::string> blob = WireText(key); blob && ssh_key_type(key) == named && actual != nullptr) {
    parsed = ParsedKey{actual, std::move(*blob)};
  }
  ssh_key_free(key);
  return parsed;
}

}  // namespace

std::optional<std::string> WireText(ssh_key key) {
  char* text = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &text) != SSH_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  ssh_string_free_char(text);
  return out;
}

AuthorisedKeys ParseAuthorisedKeys(std::string_view text) {
  AuthorisedKeys result;
  // Whether text holding no key follows the last key line: the reader asks
  // for one more key there and logs that none was found.
  bool text_after_last_key = false;
  int number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    text_after_last_key = true;
    const std::string_view line = TrimBlanks(raw);
    if (line.empty() || line.front() == '#') continue;
    if (const auto key = ParseAuthorisedKey(line)) {
      result.log.emplace_back(core::LogLevel::kInfo, fmt::format("Adding authorised {} key", key->type));
      result.keys.insert(key->blob);
      text_after_last_key = false;
      continue;
    }
    std::string_view rest = line;
    OptionsField(rest);
    if (ParseAuthorisedKey(rest)) {
      result.log.emplace_back(core::LogLevel::kError,
                              fmt::format("authorised_keys line {}: key options are not supported, key not loaded",
                                          number));
      text_after_last_key = false;
    }
  }
  if (text_after_last_key) result.log.emplace_back(core::LogLevel::kError, "ssh: no key found");
  return result;
}

}  // namespace velkarin::operators::ssh
