// A local ACME authority for the system suite and the certificate benchmark:
// Debian's pebble, with pebble-challtestsrv as the DNS server that makes
// every name point to 127.0.0.1, so that pebble fetches HTTP-01 challenges
// from this machine's nginx on port 80. certbot is pointed at it only through
// a configuration file of the test's own (XDG_CONFIG_HOME/letsencrypt/cli.ini)
// and the CA bundle of the requests library; the panel's certbot call stays
// as it is in production.
//
// Header-only and free of the suite's other helpers, so that a benchmark can
// include it too.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/files.h"
#include "base/process.h"
#include "ports.h"

namespace acmetest {

// A loopback port that is free for UDP and TCP alike; 0 when none turned up.
inline int freePort() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(udp, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(udp, reinterpret_cast<struct sockaddr*>(&a), &len);
    int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool both = ::bind(tcp, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0;
    ::close(tcp);
    ::close(udp);
    if (both) return ntohs(a.sin_port);
  }
  return 0;
}

inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A program in the foreground in a process group of its own, its output in
// a log file, ended by stop().
class Daemon {
 public:
  Daemon() = default;
  ~Daemon() { stop(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  base::Error start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& logPath) {
    pid_ = ::fork();
    if (pid_ < 0) return base::Error("fork fehlgeschlagen");
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      ::dup2(null, 0);
      ::dup2(log, 1);
      ::dup2(log, 2);
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    return {};
  }

  bool alive() const {
    int status;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    int status;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) != 0) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

struct Ran {
  int status = -1;
  std::string output;
};

inline Ran run(const std::string& program, const std::vector<std::string>& args) {
  base::ProcessOptions opts;
  opts.timeout = std::chrono::seconds(60);
  base::ProcessResult r = base::RunProcess(program, args, opts);
  return {r.exitCode, r.output};
}

class Pebble {
 public:
  static constexpr int kACMEPort = 14000;
  static constexpr int kManagementPort = 15000;

  ~Pebble() { stop(); }

  // Everything goes into dir: pebble's TLS certificate, its configuration,
  // the certbot configuration, the issuing root and the servers' logs.
  base::Error start(const std::string& dir) {
    dir_ = dir;
    if (systest::PortBusy(kACMEPort) || systest::PortBusy(kManagementPort)) {
      return base::Error("Port 14000 oder 15000 ist schon belegt");
    }
    const int dnsPort = freePort(), dnsManagement = freePort();
    if (dnsPort == 0 || dnsManagement == 0) return base::Error("kein freier Port für den DNS-Server");
    dnsPort_ = dnsPort;
    dnsManagement_ = dnsManagement;

    Ran tls = run("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                              "-nodes", "-days", "2", "-subj", "/CN=pebble", "-addext",
                              "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", dir + "/pebble-key.pem",
                              "-out", tlsCert()});
    if (tls.status != 0) return base::Error("openssl: " + tls.output);
    writeText(dir + "/pebble.json",
              "{\"pebble\": {\"listenAddress\": \"127.0.0.1:" + std::to_string(kACMEPort) +
                  "\", \"managementListenAddress\": \"127.0.0.1:" + std::to_string(kManagementPort) +
                  "\", \"certificate\": \"" + tlsCert() + "\", \"privateKey\": \"" + dir +
                  "/pebble-key.pem\", \"httpPort\": 80, \"tlsPort\": 5001, \"ocspResponderURL\": \"\", "
                  "\"externalAccountBindingRequired\": false}}\n");
    if (base::Error e = base::MkdirAll(dir + "/xdg/letsencrypt", 0755)) return e;
    writeText(dir + "/xdg/letsencrypt/cli.ini", "server = https://127.0.0.1:" + std::to_string(kACMEPort) + "/dir\n");

    const std::string dnsAddr = "127.0.0.1:" + std::to_string(dnsPort);
    if (base::Error e = dns_.start({"pebble-challtestsrv", "-defaultIPv4", "127.0.0.1", "-defaultIPv6", "",
                                    "-dns01", dnsAddr, "-http01", "", "-https01", "", "-tlsalpn01", "",
                                    "-management", "127.0.0.1:" + std::to_string(dnsManagement)},
                                   {}, dir + "/challtestsrv.log")) {
      return e;
    }
    if (!waitPort(dnsManagement, dns_)) return base::Error("pebble-challtestsrv startet nicht: " + readText(dir + "/challtestsrv.log"));
    if (base::Error e = ca_.start({"pebble", "-config", dir + "/pebble.json", "-dnsserver", dnsAddr},
                                  {"PEBBLE_VA_NOSLEEP=1", "PEBBLE_VA_ALWAYS_VALID=0", "PEBBLE_WFE_NONCEREJECT=0"},
                                  dir + "/pebble.log")) {
      return e;
    }
    if (!waitPort(kACMEPort, ca_) || !waitPort(kManagementPort, ca_)) {
      return base::Error("pebble startet nicht: " + readText(dir + "/pebble.log"));
    }
    // The root that pebble signs with is made anew at every start.
    Ran root = run("curl", {"-sS", "--fail", "--cacert", tlsCert(), "-o", issuingRoot(),
                            "https://127.0.0.1:" + std::to_string(kManagementPort) + "/roots/0"});
    if (root.status != 0) return base::Error("Wurzelzertifikat von pebble nicht geladen: " + root.output);
    return {};
  }

  void stop() {
    ca_.stop();
    dns_.stop();
  }

  // pebble's own TLS certificate, which certbot must trust.
  std::string tlsCert() const { return dir_ + "/pebble-cert.pem"; }
  // The root of the certificates pebble issues, for clients of the sites.
  std::string issuingRoot() const { return dir_ + "/pebble-root.pem"; }
  std::string log() const { return readText(dir_ + "/pebble.log"); }

  // The DNS server that pebble asks ("127.0.0.1:<port>"), and the HTTP
  // interface through which TXT records are set in it (DNS-01 challenges).
  std::string dnsAddress() const { return "127.0.0.1:" + std::to_string(dnsPort_); }
  std::string dnsManagementURL() const { return "http://127.0.0.1:" + std::to_string(dnsManagement_); }

  // The environment of the agent that lets the certbot it starts talk to pebble.
  std::vector<std::string> certbotEnv() const {
    return {"XDG_CONFIG_HOME=" + dir_ + "/xdg", "REQUESTS_CA_BUNDLE=" + tlsCert()};
  }

 private:
  static bool waitPort(int port, const Daemon& d) {
    for (int i = 0; i < 400; ++i) {
      if (systest::PortBusy(port)) return true;
      if (!d.alive()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  std::string dir_;
  int dnsPort_ = 0, dnsManagement_ = 0;
  Daemon dns_, ca_;
};

}  // namespace acmetest
