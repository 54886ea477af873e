# The containers' root file system: Debian 12 with systemd and every
# package the scenario needs, made once by mmdebstrap and kept as a folder
# in the cache, named by a digest of its package list; containers lay their
# own changes over it and never write it. The downloaded
# packages stay inside it as a local apt source, so apt-get works there
# without a network (the container has none).

# Everything a booted server needs for the day's work, beside the panel's
# own dependencies, which are read from the packages under test.
ROOT_PACKAGES="systemd systemd-sysv systemd-container dbus libpam-systemd libnss-systemd
  apt apt-utils ca-certificates curl lftp openssl procps iproute2 psmisc less sudo passwd adduser
  nginx php-fpm php-cli php-mysql mariadb-server mariadb-client cron
  postfix dovecot-core dovecot-imapd dovecot-pop3d dovecot-lmtpd dovecot-sieve dovecot-managesieved
  rspamd redis-server vsftpd openssh-server openssh-client"

# The package names a .deb depends on, without versions or alternatives.
deb_depends() {
  { dpkg-deb -f "$1" Depends; dpkg-deb -f "$1" Recommends; } | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/^[[:space:]]*//; s/[[:space:]]*$//' |
    grep -v '^$'
}

# base_root DEB... : prints the cached root's path, making it first.
base_root() {
  list=$( (printf '%s\n' $ROOT_PACKAGES; for deb in "$@"; do deb_depends "$deb"; done) | LC_ALL=C sort -u | tr '\n' ' ')
  key=$(printf 'bookworm amd64 %s\n' "$list" | sha256sum | cut -c1-16)
  dir=$CACHE/roots/bookworm-$key
  if [ -x "$dir/usr/bin/systemd-nspawn" ]; then
    note "root file system from the cache ($dir)"
    echo "$dir"
    return 0
  fi
  command -v mmdebstrap >/dev/null || {
    note "installing mmdebstrap on this machine (once)"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q mmdebstrap >&2
  }
  mkdir -p "$CACHE/roots"
  note "making the root file system with mmdebstrap (downloads once, some minutes)"
  # The hostname is fixed so that the mail server's name and the panel's
  # certificate do not depend on the folder; the downloaded packages become
  # /srv/local-apt with an index, the only apt source in the container.
  # nspawn's own --private-network leaves only loopback: the server's name
  # is resolved by /etc/hosts.
  if ! mmdebstrap --variant=apt --architectures=amd64 --format=directory --skip=download/empty \
    --include="$(echo "$list" | tr ' ' ',' | sed 's/,$//')" \
    --customize-hook='echo server-check >"$1/etc/hostname"' \
    --customize-hook='printf "127.0.0.1 localhost\n127.0.1.1 server-check.example.test server-check\n::1 localhost\n" >"$1/etc/hosts"' \
    --customize-hook='mkdir -p "$1/srv/local-apt" && mv "$1"/var/cache/apt/archives/*.deb "$1/srv/local-apt/"' \
    --customize-hook='chroot "$1" sh -c "cd /srv/local-apt && apt-ftparchive packages . >Packages"' \
    --customize-hook='rm -f "$1"/etc/apt/sources.list.d/* && echo "deb [trusted=yes] file:/srv/local-apt ./" >"$1/etc/apt/sources.list"' \
    --customize-hook='chroot "$1" apt-get update -q' \
    bookworm "$dir.part" "deb http://deb.debian.org/debian bookworm main" \
    "deb http://deb.debian.org/debian bookworm-updates main" \
    "deb http://deb.debian.org/debian-security bookworm-security main" >"$CACHE/roots/mmdebstrap.log" 2>&1; then
    rm -rf --one-file-system "$dir.part"
    echo "mmdebstrap failed, see $CACHE/roots/mmdebstrap.log" >&2
    return 1
  fi
  printf '%s\n' $list >"$dir.part/.server-check-packages"
  mv "$dir.part" "$dir"
  echo "$dir"
}
