#include "hosting/hostweb/dns/dns_resolver.h"

#include <arpa/nameser.h>
#include <ares.h>
#include <netdb.h>
#include <poll.h>

#include <algorithm>
#include <mutex>

#include "base/text.h"
#include "hosting/hostweb/dns/ip_address.h"
#include "paths/outside.h"

namespace hostweb {
namespace {

constexpr const char* kPublicServers = "1.1.1.1:53,9.9.9.9:53,8.8.8.8:53";

// Longest name that fits into a query (RFC 1035: 255 octets on the wire).
constexpr size_t kMaxNameLength = 253;

struct FamilyQuery {
  int type;
  Addresses result;
  bool done = false;
};

Addresses fromReply(int type, const unsigned char* abuf, int alen) {
  hostent* host = nullptr;
  int rc = type == ns_t_a ? ares_parse_a_reply(abuf, alen, &host, nullptr, nullptr)
                          : ares_parse_aaaa_reply(abuf, alen, &host, nullptr, nullptr);
  Addresses out;
  if (rc == ARES_ENODATA) {
    out.status = LookupStatus::NoRecord;
  } else if (rc == ARES_SUCCESS && host) {
    for (char** p = host->h_addr_list; p && *p; ++p) {
      IPAddress ip;
      ip.v4 = host->h_addrtype == AF_INET;
      std::copy_n(reinterpret_cast<const uint8_t*>(*p), ip.v4 ? 4 : 16, ip.bytes.begin());
      out.ips.push_back(ip.text());
    }
    out.status = out.ips.empty() ? LookupStatus::NoRecord : LookupStatus::Found;
  }
  if (host) ares_free_hostent(host);
  return out;
}

void onAnswer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* q = static_cast<FamilyQuery*>(arg);
  if (q->done) return;
  q->done = true;
  if (status == ARES_SUCCESS) {
    q->result = fromReply(q->type, abuf, alen);
  } else if (status == ARES_ENOTFOUND || status == ARES_ENODATA) {
    q->result.status = LookupStatus::NoRecord;  // NXDOMAIN, or NOERROR without answers
  } else {
    q->result.status = LookupStatus::Failed;
  }
}

class Channel {
 public:
  // Every setting comes from here, none from /etc/resolv.conf or the
  // environment (no search list, no rotation, no local servers).
  explicit Channel(const Resolver& resolver) {
    static std::once_flag libraryReady;
    std::call_once(libraryReady, [] { (void)ares_library_init(ARES_LIB_INIT_ALL); });

    ares_options opts{};
    char noFile[] = "/dev/null";
    opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
    // Per server and try: three servers fit into the first 4.5 s, the
    // second round is cut by the limit of the whole lookup.
    opts.timeout = 1500;
    opts.tries = 2;
    opts.ndomains = 0;
    opts.domains = nullptr;
    opts.resolvconf_path = noFile;
    const int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_DOMAINS | ARES_OPT_NOROTATE |
                     ARES_OPT_RESOLVCONF;
    if (ares_init_options(&channel_, &opts, mask) != ARES_SUCCESS) {
      channel_ = nullptr;
      return;
    }
    const std::string csv = base::Join(resolver.servers, ",");
    if (resolver.servers.empty() || ares_set_servers_ports_csv(channel_, csv.c_str()) != ARES_SUCCESS) {
      ares_destroy(channel_);
      channel_ = nullptr;
    }
  }
  ~Channel() {
    if (channel_) ares_destroy(channel_);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  ares_channel get() const { return channel_; }

 private:
  ares_channel channel_ = nullptr;
};

// Drives the channel until both queries have answered or the deadline has
// passed; what is still open then is cancelled (and counts as failed).
void runUntil(ares_channel channel, const FamilyQuery& a, const FamilyQuery& b,
              std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  while (!(a.done && b.done)) {
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) {
      ares_cancel(channel);
      return;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (!events) continue;
      fds[n++] = pollfd{socks[i], events, 0};
    }
    timeval maxWait{static_cast<time_t>(left.count() / 1000), static_cast<suseconds_t>(left.count() % 1000 * 1000)};
    timeval buf{};
    timeval* wait = ares_timeout(channel, &maxWait, &buf);
    int waitMs = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
    int ready = poll(fds, n, waitMs);
    if (ready <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs and retries
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      const bool readable = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
      const bool writable = fds[i].revents & POLLOUT;
      if (!readable && !writable) continue;
      ares_process_fd(channel, readable ? fds[i].fd : ARES_SOCKET_BAD, writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
}

}  // namespace

Resolver checkResolver() {
  Resolver resolver;
  for (const std::string& part : base::Split(paths::Outside("PANEL_TEST_RESOLVER", kPublicServers), ",")) {
    if (auto server = base::TrimSpace(part); !server.empty()) resolver.servers.emplace_back(server);
  }
  resolver.limit = std::chrono::milliseconds(5000);
  return resolver;
}

Addresses mergeFamilies(const Addresses& v4, const Addresses& v6) {
  Addresses out;
  out.ips = v4.ips;
  out.ips.insert(out.ips.end(), v6.ips.begin(), v6.ips.end());
  if (!out.ips.empty()) {
    out.status = LookupStatus::Found;
  } else if (v4.status == LookupStatus::NoRecord && v6.status == LookupStatus::NoRecord) {
    out.status = LookupStatus::NoRecord;
  } else {
    out.status = LookupStatus::Failed;
  }
  return out;
}

Addresses resolveAddresses(const std::string& name, const Resolver& resolver) {
  const auto deadline = std::chrono::steady_clock::now() + resolver.limit;
  // A name too long for any query cannot hold records (www. in front of a
  // name near the limit gets here).
  if (name.size() > kMaxNameLength) return Addresses{LookupStatus::NoRecord, {}};

  // The queries outlive the channel, whose end may still call back.
  FamilyQuery a{ns_t_a, {}}, aaaa{ns_t_aaaa, {}};
  Channel channel(resolver);
  if (!channel.get()) return Addresses{LookupStatus::Failed, {}};
  ares_query(channel.get(), name.c_str(), ns_c_in, ns_t_a, onAnswer, &a);
  ares_query(channel.get(), name.c_str(), ns_c_in, ns_t_aaaa, onAnswer, &aaaa);
  runUntil(channel.get(), a, aaaa, deadline);
  return mergeFamilies(a.result, aaaa.result);
}

}  // namespace hostweb
