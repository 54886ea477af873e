# Step: the previous build's package installed as README says, on a
# freshly booted server.

# Units that may fail in a container and why; any other failed unit is a
# finding. (None are known today: the list is the place to name one, with
# its reason.)
ALLOWED_FAILED=""

boot_checked() {
  state=$(boot "$1")
  failed=$(failed_units "$1")
  for u in $ALLOWED_FAILED; do failed=$(printf '%s' "$failed" | sed "s/\\b$u\\b//"); done
  failed=$(printf '%s' "$failed" | tr -s ' ' | sed 's/^ //; s/ $//')
  case "$state" in
    running) pass "$2: systemd is running" ;;
    degraded)
      if [ -z "$failed" ]; then pass "$2: systemd is degraded only by the named units"; else fail "$2: systemd degraded, failed units: $failed"; fi
      ;;
    *) fail "$2: systemd says '$state' (failed units: $failed; console in $(container_dir "$1")/console)" ;;
  esac
}

# install_deb DEB : as README says, from a folder build/ beside the
# administrator's copy of the sources.
install_deb() {
  cexec "$C" mkdir -p /root/kovra/build
  cexec "$C" sh -c 'rm -f /root/kovra/build/*.deb'
  put_file "$C" "$1" "/root/kovra/build/$(basename "$1")"
  cexec "$C" sh -c 'cd /root/kovra && DEBIAN_FRONTEND=noninteractive apt-get install -y ./build/kovra_*_amd64.deb' >"$2" 2>&1
}

step_install_previous() {
  step "install the previous build"
  C=server
  new_container server
  boot_checked server "boot"
  if ! install_deb "$PREVIOUS_DEB" "$RUN/install-previous.out"; then
    fail "apt-get install of the previous package failed: $(tail -n 3 "$RUN/install-previous.out" | tr '\n' ' ')"
    return 1
  fi
  pass "apt-get install ./build/$(basename "$PREVIOUS_DEB") succeeded"
  if wait_until 60 units_running; then
    pass "both units run: kovra-agent $(unit_state kovra-agent), kovra $(unit_state kovra)"
  else
    fail "units after the installation: kovra-agent $(unit_state kovra-agent), kovra $(unit_state kovra)"
  fi
  if wait_until 60 panel_answers; then pass "the panel answers on 8443"; else fail "no answer on https://127.0.0.1:8443/api/health"; fi
  grep -q 'kovra admin passwd admin' "$RUN/install-previous.out" && pass "the installation names the first login's command" ||
    fail "the installation's closing lines do not name 'kovra admin passwd admin'"
  if login; then pass "logged in with the password 'kovra admin passwd admin' printed"; else fail "$LOGIN_ERROR"; return 1; fi
}
