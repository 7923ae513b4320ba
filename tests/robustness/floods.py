#!/usr/bin/env python3
"""Black-box robustness run: one agent in a network namespace of its own,
an attacker in another, bounded floods of what anyone on the agent's
network can send, then the checks that the agent still does its job.

The floods (each bounded in count and rate):
  - truncated and garbage NTP requests to port 123;
  - truncated, oversized and garbage PTP datagrams to ports 319 and 320;
  - REQUEST_UNICAST_TRANSMISSION from many port identities, asking for a
    Sync a second for the longest duration the field can carry;
  - a forged Announce with priority1 0 and an interval of 127;
  - idle TCP connections to the HTTP status port;
  - half-open (banner-less) TCP connections to the SSH command line.

Afterwards, with the idle HTTP connections still held, the agent must answer a
good NTP request, `curl /status` and an SSH key login, its resident memory
must have grown by less than 16 MB, and each per-datagram warning text
must have reached its log at most twice.

Usage: floods.py --agent PATH    (needs root for the namespaces;
       VK_KEEP_ROBUSTNESS=1 keeps the agent's folder and log)
Exit status 0 when every check held, 1 with the failed checks printed,
77 when the run cannot be made here (no root, no tools).
"""
import argparse
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

AGENT_ADDR = "10.99.0.1"
ATTACKER_ADDR = "10.99.0.2"
CLIENT_ADDR = "10.99.0.3"  # a second address of the attacker's namespace, for the good requests
HTTP_PORT = 8088
SSH_PORT = 65129
RSS_GROWTH_LIMIT_KB = 16 * 1024
SKIP = 77


def log(text):
    print(f"robustness: {text}", flush=True)


def run(*args, check=True, **kwargs):
    return subprocess.run(list(args), check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)


class Network:
    """Two namespaces joined by a veth pair; removed on close."""

    def __init__(self):
        tag = f"{os.getpid()}"
        self.agent_ns = f"vk-rob-a-{tag}"
        self.attacker_ns = f"vk-rob-x-{tag}"
        self.made = []
        for ns in (self.agent_ns, self.attacker_ns):
            run("ip", "netns", "add", ns)
            self.made.append(ns)
            run("ip", "-n", ns, "link", "set", "lo", "up")
        short = tag[-6:]
        run("ip", "link", "add", f"vra{short}", "netns", self.agent_ns, "type", "veth",
            "peer", "name", f"vrx{short}", "netns", self.attacker_ns)
        run("ip", "-n", self.agent_ns, "link", "set", f"vra{short}", "name", "eth0")
        run("ip", "-n", self.attacker_ns, "link", "set", f"vrx{short}", "name", "eth0")
        run("ip", "-n", self.agent_ns, "addr", "add", f"{AGENT_ADDR}/24", "dev", "eth0")
        run("ip", "-n", self.attacker_ns, "addr", "add", f"{ATTACKER_ADDR}/24", "dev", "eth0")
        run("ip", "-n", self.attacker_ns, "addr", "add", f"{CLIENT_ADDR}/24", "dev", "eth0")
        for ns in (self.agent_ns, self.attacker_ns):
            run("ip", "-n", ns, "link", "set", "eth0", "up")
            run("ip", "-n", ns, "route", "add", "224.0.0.0/4", "dev", "eth0")

    def close(self):
        for ns in reversed(self.made):
            run("ip", "netns", "del", ns, check=False)


class Processes:
    """Every process started here, ended by its id on close."""

    def __init__(self):
        self.started = []

    def start(self, args, **kwargs):
        p = subprocess.Popen(args, **kwargs)
        self.started.append(p)
        return p

    def close(self):
        for p in reversed(self.started):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()


# --- what the attacker sends ------------------------------------------------

def ptp_header(msg_type, length, sequence, clock, port=1, flags0=0, control=5, interval=0x7F):
    return struct.pack(">BBHBBBBq4s8sHHBb", msg_type, 2, length, 0, 0, flags0, 0, 0, b"\0" * 4,
                       clock, port, sequence, control, interval if interval < 128 else interval - 256)


def grant_request(identity, sequence):
    """A Signalling message asking for Syncs at 1/s for 0xFFFFFFFF s."""
    clock = struct.pack(">Q", 0x0200000000000000 | identity)
    tlv = struct.pack(">HHBbI", 0x0004, 6, 0x00 << 4, 0, 0xFFFFFFFF)
    target = b"\xff" * 10
    length = 34 + len(target) + len(tlv)
    return ptp_header(0xC, length, sequence, clock, flags0=0x04) + target + tlv


def forged_announce(sequence):
    clock = bytes.fromhex("020000fffe000bad")
    body = struct.pack(">10sHbBBBHBB8sHB", b"\0" * 10, 37, 0, 0, 6, 0x21, 0x4E5D, 0, 128,
                       clock, 0, 0xA0)
    return ptp_header(0xB, 34 + len(body), sequence, clock, control=5, interval=127) + body


def flood(kind, count, rate):
    """Runs inside the attacker's namespace: sends `count` datagrams at `rate`/s."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((ATTACKER_ADDR, 0))
    gap = 1.0 / rate
    start = time.monotonic()
    for i in range(count):
        if kind == "ntp":
            payload = [b"\x23" * (1 + i % 47), os.urandom(48 + i % 40)][i % 2]
            s.sendto(payload, (AGENT_ADDR, 123))
        elif kind == "ptp":
            choice = i % 3
            if choice == 0:
                s.sendto(os.urandom(1 + i % 33), (AGENT_ADDR, 319 + i % 2))
            elif choice == 1:
                big = ptp_header(0x0, 4000, i, b"\x02" * 8) + os.urandom(4000 - 34)
                s.sendto(big, (AGENT_ADDR, 319))
            else:
                s.sendto(ptp_header(0xB, 200, i, b"\x03" * 8) + b"\0" * 10, (AGENT_ADDR, 320))
        elif kind == "grants":
            s.sendto(grant_request(i, i & 0xFFFF), (AGENT_ADDR, 320))
        elif kind == "announce":
            s.sendto(forged_announce(i), (AGENT_ADDR, 320))
        ahead = start + (i + 1) * gap - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)


def hold(port, count, banner):
    """Runs inside the attacker's namespace: opens `count` connections and
    holds them, sending nothing (or only part of an SSH banner), until ended."""
    held = []
    for _ in range(count):
        c = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        c.settimeout(2)
        try:
            c.bind((ATTACKER_ADDR, 0))
            c.connect((AGENT_ADDR, port))
            if banner:
                c.send(b"SSH-2.0-")
            held.append(c)
        except OSError:
            c.close()
    print(len(held), flush=True)
    signal.sigwait({signal.SIGTERM, signal.SIGINT})


# --- the checks -------------------------------------------------------------

def ntp_answer(ns):
    code = ("import socket,struct;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.settimeout(2);"
            f"s.bind(('{CLIENT_ADDR}',0));s.sendto(b'\\x23'+b'\\0'*47,('{AGENT_ADDR}',123));"
            "d=s.recv(512);print(len(d),d[0]&7,d[1])")
    r = run("ip", "netns", "exec", ns, sys.executable, "-c", code, check=False)
    return r.returncode == 0 and r.stdout.split()[:2] == ["48", "4"], r.stdout.strip() + r.stderr.strip()[-200:]


def curl_status(ns):
    r = run("ip", "netns", "exec", ns, "curl", "-sS", "--interface", CLIENT_ADDR, "-m", "5", "-o", "/dev/null",
            "-w", "%{http_code} %{time_total}", f"http://{AGENT_ADDR}:{HTTP_PORT}/status", check=False)
    parts = r.stdout.split()
    return r.returncode == 0 and parts[:1] == ["200"], r.stdout + r.stderr.strip()


def ssh_login(ns, home, key):
    args = ["ip", "netns", "exec", ns, "ssh", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no",
            "-o", f"UserKnownHostsFile={home}/known_hosts", "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=5",
            "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o", "PasswordAuthentication=no",
            "-b", CLIENT_ADDR, "-i", key, "-p", str(SSH_PORT), f"operator@{AGENT_ADDR}", "show version"]
    r = run(*args, check=False, timeout=30)
    return r.returncode == 0 and "version" in r.stdout, (r.stdout + r.stderr).strip()[-300:]


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def repeated_texts(log_text, limit=2):
    """Warning texts (numbers folded, so a length or an address that varies
    per datagram makes no new text) that reached the log more than `limit`
    times. The framework log's lines are time, level, logger and text,
    separated by tabs."""
    counts = {}
    for line in log_text.splitlines():
        parts = line.split("\t", 3)
        if len(parts) < 4 or not parts[1].startswith("warn") or "(repeated " in parts[3]:
            continue
        text = re.sub(r"\d+", "N", parts[3])
        counts[text] = counts.get(text, 0) + 1
    return {t: n for t, n in counts.items() if n > limit}


def until(deadline_s, probe):
    end = time.monotonic() + deadline_s
    ok, seen = probe()
    while not ok and time.monotonic() < end:
        time.sleep(0.25)
        ok, seen = probe()
    return ok, seen


def agent_environment():
    """A sanitized build keeps freed memory in quarantine and grows its
    resident set by it; without quarantine the growth measured is the
    agent's own."""
    env = dict(os.environ)
    options = env.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = (options + ":" if options else "") + "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
    return env


def agent_config(home, key_pub):
    with open(os.path.join(home, "authorised_keys"), "w") as f:
        f.write(open(key_pub).read())
    return f"""output.discard: {{}}
clock_sync:
  primary_clocks:
    - protocol: ntp
      server_only: true
      serve_unicast: true
      interface: eth0
    - protocol: ptp
      domain: 0
      server_only: true
      serve_multicast: true
      serve_unicast: true
  advanced:
    cli:
      enable: true
      bind_host: 0.0.0.0
      username: operator
      authorised_keys: {home}/authorised_keys
      server_key: {home}/ssh_host_key
    http:
      enable: true
      bind_host: 0.0.0.0
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent")
    parser.add_argument("--flood", nargs=3, metavar=("KIND", "COUNT", "RATE"))
    parser.add_argument("--hold", nargs=3, metavar=("PORT", "COUNT", "BANNER"))
    args = parser.parse_args()
    if args.flood:
        flood(args.flood[0], int(args.flood[1]), float(args.flood[2]))
        return 0
    if args.hold:
        hold(int(args.hold[0]), int(args.hold[1]), args.hold[2] == "1")
        return 0
    if os.geteuid() != 0:
        log("skipped: needs root for network namespaces")
        return SKIP
    for tool in ("ip", "curl", "ssh", "ssh-keygen"):
        if not shutil.which(tool):
            log(f"skipped: {tool} not installed")
            return SKIP

    home = tempfile.mkdtemp(prefix="vk-robustness-")
    net, procs = None, Processes()
    failures = []
    try:
        net = Network()
        key = os.path.join(home, "client_key")
        run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "robustness", "-f", key)
        config = os.path.join(home, "velkarin.yml")
        with open(config, "w") as f:
            f.write(agent_config(home, key + ".pub"))
        os.chmod(config, 0o644)
        stderr_path = os.path.join(home, "agent.log")
        agent = procs.start(["ip", "netns", "exec", net.agent_ns, os.path.abspath(args.agent), "--path.home", home, "-e",
                             "--clock", "simulated"], cwd=home, stdout=subprocess.DEVNULL,
                            stderr=open(stderr_path, "w"), env=agent_environment())
        ns = net.attacker_ns
        for name, probe in (("NTP", lambda: ntp_answer(ns)), ("HTTP", lambda: curl_status(ns)),
                            ("SSH", lambda: ssh_login(ns, home, key))):
            ok, seen = until(60, probe)
            if not ok:
                raise RuntimeError(f"the agent did not start answering {name}: {seen}\n"
                                   + open(stderr_path).read()[-3000:])
        before = rss_kb(agent.pid)
        log(f"agent up, RSS {before} kB")

        me = [sys.executable, os.path.abspath(__file__)]
        in_attacker = ["ip", "netns", "exec", ns]
        for kind, count, rate in (("ntp", 20000, 5000), ("ptp", 20000, 5000),
                                  ("grants", 4000, 2000), ("announce", 20, 10)):
            started = time.monotonic()
            subprocess.run(in_attacker + me + ["--flood", kind, str(count), str(rate)], check=True, timeout=120)
            log(f"flood {kind}: {count} datagrams in {time.monotonic() - started:.1f} s")
        # Idle HTTP clients are held while the checks run: a silent client
        # must not take a worker. Banner-less SSH clients are let go first:
        # the command line holds a bounded number of connections that have
        # not logged in, and a login is one of them until it has.
        ssh_holder = procs.start(in_attacker + me + ["--hold", str(SSH_PORT), "100", "1"],
                                 stdout=subprocess.PIPE, text=True)
        log(f"opened {ssh_holder.stdout.readline().strip()} half-open connections to port {SSH_PORT}")
        ssh_holder.send_signal(signal.SIGTERM)
        ssh_holder.wait(timeout=10)
        http_holder = procs.start(in_attacker + me + ["--hold", str(HTTP_PORT), "200", "0"],
                                  stdout=subprocess.PIPE, text=True)
        log(f"holding {http_holder.stdout.readline().strip()} idle connections to port {HTTP_PORT}")

        for name, deadline, probe in (("a good NTP request", 5, lambda: ntp_answer(ns)),
                                      ("curl /status", 5, lambda: curl_status(ns)),
                                      ("an SSH key login", 20, lambda: ssh_login(ns, home, key))):
            started = time.monotonic()
            ok, seen = until(deadline, probe)
            log(f"{name}: {'answered' if ok else 'NOT answered'} after {time.monotonic() - started:.2f} s ({seen})")
            if not ok:
                failures.append(f"{name} was not answered within {deadline} s: {seen}")
        after = rss_kb(agent.pid)
        log(f"RSS {after} kB after the floods ({after - before:+d} kB)")
        if after - before >= RSS_GROWTH_LIMIT_KB:
            failures.append(f"RSS grew by {after - before} kB (limit {RSS_GROWTH_LIMIT_KB} kB)")
        if agent.poll() is not None:
            failures.append(f"the agent ended with status {agent.returncode}")
        for text, n in repeated_texts(open(stderr_path).read()).items():
            failures.append(f"logged {n} times: {text}")
    except Exception as e:  # noqa: BLE001 - every failure is reported the same way
        failures.append(str(e))
    finally:
        procs.close()
        if net:
            net.close()
        if os.environ.get("VK_KEEP_ROBUSTNESS") is None:
            shutil.rmtree(home, ignore_errors=True)
        else:
            log(f"kept {home}")
    for f in failures:
        log(f"FAILED: {f}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
