# Step: README's upgrade to the current package with everything live.

sha_in_container() { cexec "$C" sha256sum "$1" | cut -d' ' -f1; }

# The program a package ships, as its digest.
shipped_sha() {
  d=$(mktemp -d)
  dpkg-deb -x "$1" "$d"
  sha256sum "$d/usr/lib/kovra/kovra" | cut -d' ' -f1
  rm -rf "$d"
}

# The automatic restarts systemd counted for both units.
restarts() { cexec "$C" systemctl show -p NRestarts --value kovra-agent kovra | tr '\n' ' '; }

# units_came_back BEFORE-AGENT BEFORE-WEB BEFORE-RESTARTS : both units run
# with new main processes that run the installed program, restarted on
# purpose (no crash that systemd restarted on its own).
units_came_back() {
  wait_until 60 units_running || return 1
  [ "$(main_pid kovra-agent)" != "$1" ] && [ "$(main_pid kovra)" != "$2" ] || return 1
  [ "$(restarts)" = "$3" ] || return 1
  runs_installed_program kovra-agent && runs_installed_program kovra
}

step_upgrade() {
  step "upgrade to the current package"
  C=server
  inventory >"$RUN/inventory-day"
  agent_pid=$(main_pid kovra-agent)
  web_pid=$(main_pid kovra)
  counted=$(restarts)
  before=$(cexec "$C" dpkg-query -W -f '${Version}' kovra)
  install_deb "$CURRENT_DEB" "$RUN/upgrade.out"
  rc=$?
  after=$(cexec "$C" dpkg-query -W -f '${Version}' kovra)
  want=$(shipped_sha "$CURRENT_DEB")
  have=$(sha_in_container /opt/kovra/bin/kovra)
  if [ $rc -ne 0 ]; then
    fail "apt-get install of the current package failed: $(tail -n 3 "$RUN/upgrade.out" | tr '\n' ' ')"
  elif [ "$have" != "$want" ]; then
    fail "README's upgrade did nothing: dpkg's version $before -> $after, /opt/kovra/bin/kovra is still the previous program; apt said: $(grep -m1 -E 'newest version|upgraded' "$RUN/upgrade.out")"
    # The later steps are about the current build: it goes in the way dpkg
    # reinstalls a package of the same version.
    note "installing the current package with dpkg -i for the steps that follow"
    cexec "$C" sh -c 'cd /root/kovra && dpkg -i ./build/kovra_*_amd64.deb' >>"$RUN/upgrade.out" 2>&1
  else
    pass "README's upgrade replaced the program (dpkg's version $before -> $after)"
    # Another build must say so in its Debian version, or apt takes it for
    # the installed one whenever the sizes happen to agree.
    dpkg --compare-versions "$after" gt "$before" ||
      fail "dpkg's version did not rise from the previous build to this one ($before -> $after): two different builds carry one version"
  fi
  if units_came_back "$agent_pid" "$web_pid" "$counted"; then
    pass "both units came back: kovra-agent $(unit_state kovra-agent), kovra $(unit_state kovra)"
  else
    fail "units after the upgrade: kovra-agent $(unit_state kovra-agent), kovra $(unit_state kovra) (before: agent $agent_pid, web $web_pid)"
  fi
  if wait_until 60 panel_answers && [ "$(sha_in_container /opt/kovra/bin/kovra)" = "$want" ] && runs_installed_program kovra; then
    pass "the web process answers with the new build"
  else
    fail "the web process does not run the new build (running: $(cexec "$C" readlink /proc/"$(main_pid kovra)"/exe))"
  fi
  login || fail "$LOGIN_ERROR"
  inventory_kept day upgrade "the upgrade"
  day_works "after the upgrade"
}
