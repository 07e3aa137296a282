#pragma once
// Real components for the download tests, started by the tests themselves: a
// test CA made with the openssl program, the HTTPS model server, tinyproxy as
// an HTTP proxy and microsocks as a SOCKS5 proxy, all on 127.0.0.1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

inline int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

inline bool port_open(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// A child process, stopped and reaped on destruction.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::filesystem::path& output) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept {
    std::swap(pid_, o.pid_);
    return *this;
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

inline bool wait_for_port(int port) {
  for (int i = 0; i < 200; i++) {
    if (port_open(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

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
    port_ = free_port();
    plain_port_ = free_port();
    server_ = Child({"/usr/bin/python3",
                     std::string(vesmer::test::paths::source) + "/tests/src/download/model_server.py",
                     std::to_string(port_), (d / "srv.pem").string(), (d / "srv.key").string(),
                     (d / "root").string(), (d / "script.json").string(), (d / "log.jsonl").string(),
                     std::to_string(plain_port_)},
                    d / "server.out");
    ok_ = certified_ && server_.started() && wait_for_port(port_) && wait_for_port(plain_port_);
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

// tinyproxy on a free port; `auth` adds Basic credentials user:secret.
class HttpProxy {
 public:
  explicit HttpProxy(bool auth = false) {
    port_ = free_port();
    const auto conf = dir_.path() / "tinyproxy.conf";
    std::string text = "Port " + std::to_string(port_) + "\nListen 127.0.0.1\nTimeout 30\n"
                       "LogFile \"" + (dir_.path() / "proxy.log").string() + "\"\nLogLevel Connect\n"
                       "MaxClients 20\nAllow 127.0.0.1\n";
    if (auth) text += "BasicAuth user secret\n";
    spit(conf, text);
    proc_ = Child({"tinyproxy", "-d", "-c", conf.string()}, dir_.path() / "out");
    ok_ = proc_.started() && wait_for_port(port_);
  }
  bool ok() const { return ok_; }
  std::string output() const { return slurp(dir_.path() / "out"); }
  int port() const { return port_; }
  std::string log() const { return slurp(dir_.path() / "proxy.log"); }

 private:
  TempDir dir_;
  Child proc_;
  int port_ = 0;
  bool ok_ = false;
};

// microsocks, a SOCKS5 proxy, on a free port; `auth` requires user:secret.
class Socks5Proxy {
 public:
  explicit Socks5Proxy(bool auth = false) {
    port_ = free_port();
    std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)};
    if (auth) argv.insert(argv.end(), {"-u", "user", "-P", "secret"});
    proc_ = Child(argv, dir_.path() / "out");
    ok_ = proc_.started() && wait_for_port(port_);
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
