#pragma once
// Real components for the download tests, started by the tests themselves: a
// test CA made with the openssl program, the HTTPS model server, tinyproxy as
// an HTTP proxy and microsocks as a SOCKS5 proxy, all on 127.0.0.1.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/paths.h"
#include "support/temp_dir.h"

extern char** environ;

namespace vesmer::test {

// A port on 127.0.0.1 that nothing listens on, held for the object's life so that
// no other program can take it: a connection to it is refused.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  ~ClosedPort() {
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The port of a listening TCP socket on IPv4 that process `pid` holds, or 0 while
// it holds none: found by the socket's inode among the process's descriptors.
inline int listening_port(pid_t pid) {
  namespace fs = std::filesystem;
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  std::error_code ec;
  for (fs::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code gone;
    const std::string target = fs::read_symlink(it->path(), gone).string();
    if (!gone && target.starts_with("socket:[") && target.ends_with("]"))
      inodes.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream tcp(proc / "net" / "tcp");
  std::string line;
  std::getline(tcp, line);  // the heading
  while (std::getline(tcp, line)) {
    // sl local rem st queues timer retransmits uid timeout inode
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const auto colon = local.find(':');
    if (state == "0A" && inodes.count(inode) && colon != std::string::npos)
      return static_cast<int>(std::stoul(local.substr(colon + 1), nullptr, 16));
  }
  return 0;
}

// A child process, stopped and reaped on destruction. Its output goes to
// `output`, or, when `piped`, its standard error there and its standard output
// to us, for `read_line`.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::filesystem::path& output, bool piped = false) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int fds[2] = {-1, -1};
    if (piped && pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (piped) {
      posix_spawn_file_actions_addopen(&fa, 2, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    }
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (piped) {
      close(fds[1]);
      out_ = fds[0];
    }
  }
  Child(Child&& o) noexcept { *this = std::move(o); }
  Child& operator=(Child&& o) noexcept {
    std::swap(pid_, o.pid_);
    std::swap(out_, o.out_);
    return *this;
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  bool started() const { return pid_ > 0; }

  // The next line the child writes to its standard output, without its end;
  // nullopt when it closes its output (it has ended) first.
  std::optional<std::string> read_line() {
    std::string line;
    char c;
    for (;;) {
      const ssize_t n = out_ >= 0 ? read(out_, &c, 1) : 0;
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      if (c == '\n') return line;
      line += c;
    }
  }

  // Whether the child has ended; it is reaped then.
  bool ended() {
    if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
    return pid_ <= 0;
  }

  // The port of the child's listening socket once it listens, or 0 when it ends
  // first. For a program that says nothing when it listens: its descriptors are
  // looked at until the socket is there.
  int wait_listening() {
    for (;;) {
      if (pid_ > 0)
        if (int port = listening_port(pid_)) return port;
      if (ended()) return 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

inline bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// The HTTPS model server with its own test CA, trusted through SSL_CERT_FILE.
class ModelServer {
 public:
  ModelServer() {
    const auto d = dir_.path();
    const std::string q = "'" + d.string() + "'";
    certified_ = run("cd " + q + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
              " -keyout ca.key -out ca.pem -days 2 -subj /CN=vesmer-test-ca 2>/dev/null >/dev/null"
              " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key"
              " -out srv.csr -subj /CN=127.0.0.1 2>/dev/null >/dev/null"
              " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > ext.cnf"
              " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem"
              " -days 2 -extfile ext.cnf 2>/dev/null >/dev/null");
    std::filesystem::create_directories(d / "root");
    server_ = Child({"/usr/bin/python3",
                     std::string(vesmer::test::paths::source) + "/tests/src/download/model_server.py",
                     (d / "srv.pem").string(), (d / "srv.key").string(), (d / "root").string(),
                     (d / "script.json").string(), (d / "log.jsonl").string()},
                    d / "server.out", /*piped=*/true);
    // It binds ports of its own choosing and names them once both listen.
    if (certified_ && server_.started())
      if (auto ready = server_.read_line()) {
        std::istringstream words(*ready);
        std::string word;
        ok_ = words >> word >> port_ >> plain_port_ && word == "ready";
      }
  }
  bool ok() const { return ok_; }
  // What the server printed; says why when it did not start.
  std::string output() const {
    return (certified_ ? "" : "openssl could not make the test certificates\n") +
           slurp(dir_.path() / "server.out");
  }
  int port() const { return port_; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  // The same files over plain HTTP.
  std::string plain_base() const { return "http://127.0.0.1:" + std::to_string(plain_port_) + "/"; }
  std::filesystem::path ca() const { return dir_.path() / "ca.pem"; }
  // Serves `bytes` at /<prefix>/<name>.
  void serve(const std::string& prefix, const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(dir_.path() / "root" / prefix);
    spit(dir_.path() / "root" / prefix / name, bytes);
  }
  // The actions of the next requests of each path (replaces the script).
  void script(const std::string& json) {
    spit(dir_.path() / "script.tmp", json);
    std::filesystem::rename(dir_.path() / "script.tmp", dir_.path() / "script.json");
    // The server notices a change by the file's time; make each script distinct.
    std::filesystem::last_write_time(dir_.path() / "script.json",
                                     std::filesystem::file_time_type::clock::now() +
                                         std::chrono::seconds(++generation_));
  }
  std::string log() const { return slurp(dir_.path() / "log.jsonl"); }
  // The requests so far: (path, range or "").
  std::vector<std::pair<std::string, std::string>> requests() const {
    std::vector<std::pair<std::string, std::string>> r;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line);
      r.emplace_back(j["path"].get<std::string>(), j["range"].is_null() ? "" : j["range"].get<std::string>());
    }
    return r;
  }
  void clear_log() { spit(dir_.path() / "log.jsonl", ""); }

 private:
  TempDir dir_;
  Child server_;
  int port_ = 0;
  int plain_port_ = 0;
  int generation_ = 0;
  bool certified_ = false;
  bool ok_ = false;
};

// tinyproxy on a port of its own; `auth` adds Basic credentials user:secret.
class HttpProxy {
 public:
  explicit HttpProxy(bool auth = false) {
    // tinyproxy takes no port 0. It is given one below the range the system hands
    // out for port 0 (where the other helpers are), and another while the one it
    // was given is taken: it then ends, unable to listen.
    std::mt19937 pick(std::random_device{}());
    const int below = std::max(first_handed_out_port(), 2048);
    for (bool taken = true; taken;) {
      const int port = std::uniform_int_distribution<int>(1024, below - 1)(pick);
      const auto conf = dir_.path() / "tinyproxy.conf";
      std::string text = "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 30\n"
                         "LogFile \"" + (dir_.path() / "proxy.log").string() + "\"\nLogLevel Connect\n"
                         "MaxClients 20\nAllow 127.0.0.1\n";
      if (auth) text += "BasicAuth user secret\n";
      spit(conf, text);
      proc_ = Child({"tinyproxy", "-d", "-c", conf.string()}, dir_.path() / "out");
      port_ = proc_.wait_listening();
      taken = port_ == 0 && output().find("Could not create listening sockets") != std::string::npos;
    }
    ok_ = port_ != 0;
  }
  bool ok() const { return ok_; }
  std::string output() const { return slurp(dir_.path() / "out"); }
  int port() const { return port_; }
  std::string log() const { return slurp(dir_.path() / "proxy.log"); }

 private:
  // The lowest port the system hands out for port 0.
  static int first_handed_out_port() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    return range >> low ? low : 32768;
  }

  TempDir dir_;
  Child proc_;
  int port_ = 0;
  bool ok_ = false;
};

// microsocks, a SOCKS5 proxy, on a port of its own; `auth` requires user:secret.
class Socks5Proxy {
 public:
  explicit Socks5Proxy(bool auth = false) {
    std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", "0"};
    if (auth) argv.insert(argv.end(), {"-u", "user", "-P", "secret"});
    proc_ = Child(argv, dir_.path() / "out");
    port_ = proc_.wait_listening();
    ok_ = port_ != 0;
  }
  bool ok() const { return ok_; }
  std::string output() const { return slurp(dir_.path() / "out"); }
  int port() const { return port_; }
  std::string log() const { return output(); }

 private:
  TempDir dir_;
  Child proc_;
  int port_ = 0;
  bool ok_ = false;
};

}  // namespace vesmer::test
