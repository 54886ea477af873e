/*
 * Sets up a c-ares channel and runs its event loop on the caller's thread. Queries started on
 * get() progress inside runUntil, whose calls to ares_process_fd and ares_cancel run their
 * callbacks. done() is asked between rounds, so it can watch state that those callbacks set. A
 * refused setup leaves the channel null, and runUntil then returns at once without running a
 * callback.
 */
#include "hosting/hostagent/dns/ares_channel.h"

#include <poll.h>

#include <mutex>

#include "base/text.h"

namespace hostagent {

AresChannel::AresChannel(const ChannelOptions& options) {
  static std::once_flag libraryReady;
  std::call_once(libraryReady, [] { (void)ares_library_init(ARES_LIB_INIT_ALL); });

  ares_options opts{};
  char noFile[] = "/dev/null";
  opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES | (options.udpOnly ? ARES_FLAG_IGNTC : 0);
  opts.timeout = static_cast<int>(options.perTry.count());
  opts.tries = options.tries;
  opts.ndomains = 0;
  opts.domains = nullptr;
  opts.resolvconf_path = noFile;
  const int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_DOMAINS | ARES_OPT_NOROTATE |
                   ARES_OPT_RESOLVCONF;
  if (ares_init_options(&channel_, &opts, mask) != ARES_SUCCESS) {
    channel_ = nullptr;
    return;
  }
  const std::string csv = base::Join(options.servers, ",");
  // Without servers of its own the channel would keep the library's default, so an empty list is
  // refused.
  if (options.servers.empty() || ares_set_servers_ports_csv(channel_, csv.c_str()) != ARES_SUCCESS) {
    ares_destroy(channel_);
    channel_ = nullptr;
  }
}

AresChannel::~AresChannel() {
  if (channel_) ares_destroy(channel_);
}

void AresChannel::runUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  if (!channel_) return;
  while (!done()) {
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) {
      ares_cancel(channel_);
      return;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel_, socks, ARES_GETSOCK_MAXNUM);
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
    // Gives the sooner of the time left and the next query time-out, as a pointer to maxWait or
    // buf, so both must outlive its use.
    timeval* wait = ares_timeout(channel_, &maxWait, &buf);
    // Rounded up: 1200 µs gives 2 ms. Rounding down would wake poll before the time-out is due and
    // make the loop spin.
    int waitMs = static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
    int ready = poll(fds, n, waitMs);
    if (ready <= 0) {
      ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs and retries
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      // An error or hang-up counts as readable, so that c-ares reads the socket and meets the
      // failure itself.
      const bool readable = fds[i].revents & (POLLIN | POLLERR | POLLHUP);
      const bool writable = fds[i].revents & POLLOUT;
      if (!readable && !writable) continue;
      ares_process_fd(channel_, readable ? fds[i].fd : ARES_SOCKET_BAD, writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
}

}  // namespace hostagent
