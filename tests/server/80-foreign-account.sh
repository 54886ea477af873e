# Step: an account kovra that an administrator made by hand stops the
# installation, and it and its files stay as they were.

account_state() {
  cexec "$C" sh -c 'getent passwd kovra; getent shadow kovra | cut -d: -f1,2; cat /var/lib/kovra/notizen.txt 2>&1'
}

step_foreign_account() {
  step "install over a hand-made account kovra"
  C=foreign
  new_container foreign
  boot_checked foreign "boot of a fresh server"
  cexec "$C" adduser --system --group --home /var/lib/kovra --shell /bin/bash kovra >>"$LOG" 2>&1
  echo 'kovra:Eigenes-Passwort-7' | cexec "$C" chpasswd
  cexec "$C" sh -c 'echo "meine Notizen" >/var/lib/kovra/notizen.txt && chown kovra: /var/lib/kovra/notizen.txt'
  before=$(account_state)
  if install_deb "$CURRENT_DEB" "$RUN/foreign.out"; then
    fail "the installation accepted the hand-made account kovra ($(cexec "$C" getent passwd kovra))"
    after=$(account_state)
    [ "$after" = "$before" ] || fail "the installation changed the account: $(diff <(echo "$before") <(echo "$after") | grep '^[<>]' | tr '\n' ' ')"
    cexec "$C" env DEBIAN_FRONTEND=noninteractive apt-get purge -y kovra >"$RUN/foreign-purge.out" 2>&1
    after=$(account_state)
    if [ "$after" = "$before" ]; then
      pass "the purge left the hand-made account and its file"
    else
      gone=""
      cexec "$C" getent passwd kovra >/dev/null || gone="the account kovra"
      cexec "$C" test -e /var/lib/kovra/notizen.txt || gone="${gone:+$gone and }/var/lib/kovra/notizen.txt"
      fail "apt-get purge kovra deleted what the administrator made: ${gone:-the account changed: $(echo "$after" | tr '\n' ' ')}"
    fi
  else
    pass "the installation was refused: $(grep -m1 'Fehler' "$RUN/foreign.out")"
    after=$(account_state)
    if [ "$after" = "$before" ]; then pass "the account and its file are unchanged"; else fail "the refused installation changed: $(echo "$after" | tr '\n' ' ')"; fi
    if cexec "$C" test -e /opt/kovra/bin/kovra || cexec "$C" test -e /etc/kovra; then fail "the refused installation left /opt/kovra or /etc/kovra"; fi
  fi
  poweroff foreign || fail "the second container did not power off"
}
