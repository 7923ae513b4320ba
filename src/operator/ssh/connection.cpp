#include "operator/ssh/connection.h"

#include <fmt/format.h>
#include <libssh/callbacks.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "operator/ssh/client_text.h"
#include "operator/ssh/ssh_server.h"
#include "operator/ssh/terminal.h"

namespace velkarin::operators::ssh {
namespace {

// An unauthenticated client is dropped after this many refusals or this
// long, so guessing or idle clients cannot hold tasks for ever.
constexpr int kMaxAuthFailures = 6;
constexpr auto kAuthDeadline = std::chrono::seconds(60);
constexpr int kPollMilliseconds = 100;

struct Connection;

// One session channel: nothing yet, a shell or one command.
struct Channel {
  Connection* connection = nullptr;
  ssh_channel channel = nullptr;
  ssh_channel_callbacks_struct callbacks{};
  enum class Kind { kNone, kShell, kExec } kind = Kind::kNone;
  bool started = false;
  std::string command;
  std::string input;
  std::unique_ptr<OneTerminal> terminal;
  bool client_eof = false;
  bool client_closed = false;
  bool finished = false;  // we have ended it
};

struct Connection {
  const SSHServer& server;
  ssh_session session;
  ConnectionLimit::Slot not_logged_in;
  ssh_server_callbacks_struct callbacks{};
  bool authenticated = false;
  int failures = 0;
  std::string fingerprint;  // SHA-256 of the key that logged in, if one did
  std::vector<std::unique_ptr<Channel>> channels;
};

std::string Fingerprint(ssh_key key) {
  unsigned char* hash = nullptr;
  std::size_t length = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != SSH_OK) return {};
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
  std::string out = text != nullptr ? text : "";
  ssh_string_free_char(text);
  ssh_clean_pubkey_hash(&hash);
  return out;
}

int OnPassword(ssh_session, const char* user, const char* password, void* userdata) {
  auto& c = *static_cast<Connection*>(userdata);
  if (c.server.CheckPassword(user, password)) {
    c.authenticated = true;
    c.not_logged_in.Release();
    return SSH_AUTH_SUCCESS;
  }
  ++c.failures;
  return SSH_AUTH_DENIED;
}

// A listed key is accepted when the client only asks whether it would be
// (no signature yet) or has signed with it correctly; any other signature
// state is a refusal.
int OnPublicKey(ssh_session, const char* user, ssh_key key, char signature_state, void* userdata) {
  auto& c = *static_cast<Connection*>(userdata);
  const bool probe = signature_state == SSH_PUBLICKEY_STATE_NONE;
  const bool signed_ok = signature_state == SSH_PUBLICKEY_STATE_VALID;
  if ((!probe && !signed_ok) || !c.server.CheckPublicKey(user, key)) {
    ++c.failures;
    return SSH_AUTH_DENIED;
  }
  if (signed_ok) {
    c.authenticated = true;
    c.not_logged_in.Release();
    c.fingerprint = Fingerprint(key);
  }
  return SSH_AUTH_SUCCESS;
}

Channel& Of(void* userdata) { return *static_cast<Channel*>(userdata); }

int OnPty(ssh_session, ssh_channel, const char*, int, int, int, int, void*) { return 0; }
int OnWindowChange(ssh_session, ssh_channel, int, int, int, int, void*) { return 0; }
int Refuse(ssh_session, ssh_channel, const char*, void*) { return -1; }
int RefuseEnv(ssh_session, ssh_channel, const char*, const char*, void*) { return -1; }

int OnShell(ssh_session, ssh_channel, void* userdata) {
  Channel& ch = Of(userdata);
  if (ch.kind != Channel::Kind::kNone) return -1;
  ch.kind = Channel::Kind::kShell;
  return 0;
}

int OnExec(ssh_session, ssh_channel, const char* command, void* userdata) {
  Channel& ch = Of(userdata);
  if (ch.kind != Channel::Kind::kNone) return -1;
  ch.kind = Channel::Kind::kExec;
  ch.command = command;
  return 0;
}

int OnData(ssh_session, ssh_channel, void* data, uint32_t length, int is_stderr, void* userdata) {
  Channel& ch = Of(userdata);
  if (ch.kind == Channel::Kind::kShell && is_stderr == 0) ch.input.append(static_cast<const char*>(data), length);
  return static_cast<int>(length);
}

void OnEof(ssh_session, ssh_channel, void* userdata) { Of(userdata).client_eof = true; }
void OnClose(ssh_session, ssh_channel, void* userdata) { Of(userdata).client_closed = true; }

ssh_channel OnSessionOpen(ssh_session session, void* userdata) {
  auto& c = *static_cast<Connection*>(userdata);
  ssh_channel channel = ssh_channel_new(session);
  if (channel == nullptr) {
    c.server.logger().Error(fmt::format("Could not accept channel: {}", EscapeControls(ssh_get_error(session))));
    return nullptr;
  }
  auto ch = std::make_unique<Channel>();
  ch->connection = &c;
  ch->channel = channel;
  ssh_callbacks_init(&ch->callbacks);
  ch->callbacks.userdata = ch.get();
  ch->callbacks.channel_pty_request_function = OnPty;
  ch->callbacks.channel_pty_window_change_function = OnWindowChange;
  ch->callbacks.channel_shell_request_function = OnShell;
  ch->callbacks.channel_exec_request_function = OnExec;
  ch->callbacks.channel_subsystem_request_function = Refuse;
  ch->callbacks.channel_env_request_function = RefuseEnv;
  ch->callbacks.channel_data_function = OnData;
  ch->callbacks.channel_eof_function = OnEof;
  ch->callbacks.channel_close_function = OnClose;
  ssh_set_channel_callbacks(channel, &ch->callbacks);
  c.channels.push_back(std::move(ch));
  return channel;
}

void WriteAll(ssh_channel channel, std::string_view bytes) {
  while (!bytes.empty()) {
    const int n = ssh_channel_write(channel, bytes.data(), static_cast<uint32_t>(bytes.size()));
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A session ends with exit status 0 (without it the client reports a
// failure), then end of data and close.
void Finish(Channel& ch) {
  if (ch.finished) return;
  ch.finished = true;
  if (!ch.client_closed) {
    ssh_channel_request_send_exit_status(ch.channel, 0);
    ssh_channel_send_eof(ch.channel);
  }
  ssh_channel_close(ch.channel);
}

void RunExec(Channel& ch) {
  const SSHServer& server = ch.connection->server;
  WriteAll(ch.channel, server.registry().processCmd(ch.command, nullptr) + "\n\r");
  Finish(ch);
}

void ServeShell(Channel& ch) {
  if (!ch.terminal) {
    const SSHServer& server = ch.connection->server;
    ssh_channel channel = ch.channel;
    ch.terminal = std::make_unique<OneTerminal>(server.registry(), server.startup(), server.version(),
                                                [channel](std::string_view bytes) { WriteAll(channel, bytes); });
    ch.terminal->Start();
  }
  if (!ch.input.empty()) {
    const bool alive = ch.terminal->Input(std::exchange(ch.input, {}));
    if (!alive) return Finish(ch);
  }
  ch.terminal->FlushBroadcast();
  if (ch.client_eof) Finish(ch);
}

// The work the callbacks left: commands to answer, shells to start and feed.
void Service(Connection& c) {
  for (auto& owned : c.channels) {
    Channel& ch = *owned;
    if (ch.finished) continue;
    if (ch.client_closed) {
      Finish(ch);
      continue;
    }
    if (ch.kind == Channel::Kind::kExec) RunExec(ch);
    if (ch.kind == Channel::Kind::kShell) ServeShell(ch);
  }
}

// libssh's reason for a failed handshake and, when the client sent one, its
// banner, which tells who it was (libssh's reason seldom keeps it). Both
// are the client's text as far as the log is concerned.
std::string HandshakeFailure(ssh_session session) {
  std::string text = EscapeControls(ssh_get_error(session));
  const char* banner = ssh_get_clientbanner(session);
  if (banner != nullptr && *banner != '\0') text += fmt::format(" (client banner \"{}\")", EscapeControls(banner));
  return text;
}

bool Closed(ssh_session session) {
  return (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 || ssh_is_connected(session) == 0;
}

void Serve(Connection& c) {
  ssh_event event = ssh_event_new();
  ssh_event_add_session(event, c.session);
  const auto deadline = std::chrono::steady_clock::now() + kAuthDeadline;
  while (!Closed(c.session)) {
    if (ssh_event_dopoll(event, kPollMilliseconds) == SSH_ERROR) break;
    if (!c.authenticated &&
        (c.failures >= kMaxAuthFailures || std::chrono::steady_clock::now() >= deadline)) {
      break;
    }
    Service(c);
  }
  ssh_event_remove_session(event, c.session);
  ssh_event_free(event);
}

}  // namespace

void ServeConnection(const SSHServer& server, ssh_session session, ConnectionLimit::Slot not_logged_in) {
  // An answer goes out as several small packets (data, exit status, end,
  // close); without this each waits for the client's delayed ACK.
  const int one = 1;
  setsockopt(ssh_get_fd(session), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Connection c{server, session, std::move(not_logged_in), {}, false, 0, {}, {}};
  ssh_callbacks_init(&c.callbacks);
  c.callbacks.userdata = &c;
  c.callbacks.auth_password_function = OnPassword;
  c.callbacks.auth_pubkey_function = OnPublicKey;
  c.callbacks.channel_open_request_session_function = OnSessionOpen;
  ssh_set_server_callbacks(session, &c.callbacks);
  ssh_set_auth_methods(session, SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_PUBLICKEY);
  const long handshake_seconds = std::chrono::duration_cast<std::chrono::seconds>(kAuthDeadline).count();
  ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &handshake_seconds);
  if (ssh_handle_key_exchange(session) != SSH_OK) {
    server.logger().Error(fmt::format("failed to handshake: {}", HandshakeFailure(session)));
  } else {
    Serve(c);
  }
  for (auto& ch : c.channels) ssh_channel_free(ch->channel);
  ssh_disconnect(session);
  ssh_free(session);
}

}  // namespace velkarin::operators::ssh
