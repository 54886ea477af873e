# Step: a day's work through the panel's interface: a site with PHP, a
# database, a cron job, an FTPS account, mail with a mailbox, an SFTP
# backup target, a backup and its restore. The functions that look at the
# result (day_works) run again after every later step.

SITE=kunde.example.test
SITE_DIR=/var/www/$SITE
DB=kunde_db
FTP_ACCOUNT=kunde_ftp
# The account's login name, as the panel makes it from the account's name.
FTP_USER=f_$FTP_ACCOUNT
MAILBOX=info@$SITE
MAIL_PASSWORD=Postfach-Passwort-7
BACKUP_USER=sicherung
FTP_PASSWORD=""

site_php() {
  cexec "$C" curl -s --max-time 10 -H "Host: $SITE" http://127.0.0.1/pruefung.php
}

ftp_put() { # TEXT NAME
  cexec "$C" sh -c 'printf "%s\n" "$1" >/tmp/ftp-upload && curl -sS --max-time 30 --ssl-reqd -k -u "$2" -T /tmp/ftp-upload "ftp://127.0.0.1/ftp/$3"' \
    sh "$1" "$FTP_USER:$FTP_PASSWORD" "$2"
}

send_mail() { # SUBJECT
  cexec "$C" sh -c 'printf "From: absender@example.org\r\nTo: $2\r\nSubject: $1\r\n\r\nHallo vom Server-Check.\r\n" >/tmp/mail.txt &&
    curl -sS --max-time 30 smtp://127.0.0.1:25 --mail-from absender@example.org --mail-rcpt "$2" -T /tmp/mail.txt' sh "$1" "$MAILBOX"
}

# The subjects of the mailbox's messages, read over IMAP with STARTTLS.
imap_subjects() {
  cexec "$C" sh -c '
    n=$(curl -sS --max-time 30 --ssl-reqd -k -u "$1" imap://127.0.0.1 -X "STATUS INBOX (MESSAGES)" |
      sed -n "s/.*MESSAGES \([0-9]*\).*/\1/p")
    i=1
    while [ "$i" -le "${n:-0}" ]; do
      curl -sS --max-time 30 --ssl-reqd -k -u "$1" "imap://127.0.0.1/INBOX;MAILINDEX=$i;SECTION=HEADER" |
        tr -d "\r" | sed -n "s/^Subject: //p"
      i=$((i + 1))
    done' sh "$MAILBOX:$MAIL_PASSWORD" 2>&1
}

mail_arrived() { imap_subjects | grep -qx "$1"; }

db_value() { cexec "$C" mariadb -N -B -e "SELECT wert FROM $DB.notizen WHERE id = 1"; }

cron_runs() { cexec "$C" sh -c "[ \$(wc -l <$SITE_DIR/tmp/cron-lief.txt) -gt \$1 ]" sh "$1"; }
cron_count() { cexec "$C" sh -c "wc -l <$SITE_DIR/tmp/cron-lief.txt 2>/dev/null || echo 0"; }

step_day() {
  step "a day's work"
  C=server
  if api_ok POST /api/domains "{\"domain\":\"$SITE\",\"php\":\"8.2\",\"www\":false}"; then
    pass "site $SITE created"
  else
    fail "creating the site answered $(said)"
    return 1
  fi
  owner=$(cexec "$C" stat -c %U "$SITE_DIR/public")
  cexec "$C" sh -c 'printf "<?php echo \"php-\", 6 * 7, \"\\n\";\n" >"$1/public/pruefung.php" && chown "$2:" "$1/public/pruefung.php"' \
    sh "$SITE_DIR" "$owner"
  if [ "$(site_php)" = php-42 ]; then pass "PHP answers through nginx"; else fail "the site's PHP page answered '$(site_php | head -c 200)'"; fi

  if api_ok POST /api/databases "{\"name\":\"$DB\",\"user\":\"$DB\",\"password\":\"Datenbank-Passwort-7\",\"domain\":\"$SITE\"}"; then
    cexec "$C" mariadb -e "CREATE TABLE $DB.notizen (id INT PRIMARY KEY, wert VARCHAR(40)); INSERT INTO $DB.notizen VALUES (1, 'vor der Sicherung')"
    if [ "$(db_value)" = "vor der Sicherung" ]; then pass "database $DB made and written"; else fail "database $DB holds '$(db_value)'"; fi
  else
    fail "creating the database answered $(said)"
  fi

  if api_ok POST "/api/domains/$SITE/cron" "{\"schedule\":\"* * * * *\",\"type\":\"cmd\",\"command\":\"date +%s >>$SITE_DIR/tmp/cron-lief.txt\",\"enabled\":true}"; then
    if wait_until 150 cron_runs 0; then pass "the cron job runs through cron"; else fail "the cron job has not run within 150 s (cron.d: $(cexec "$C" ls /etc/cron.d | tr '\n' ' '))"; fi
  else
    fail "adding the cron job answered $(said)"
  fi

  if api_ok POST /api/ftp/setup '' && job_end "$API_BODY" 300; then
    pass "FTPS server set up"
  else
    fail "FTPS set-up: $JOB_STATUS $JOB_LOG"
  fi
  cexec "$C" install -d -o "$owner" -g "$owner" "$SITE_DIR/public/ftp"
  if api_ok POST "/api/domains/$SITE/accounts" "{\"name\":\"$FTP_ACCOUNT\",\"folder\":\"public/ftp\",\"sftp\":false,\"ftp\":true,\"new\":true}"; then
    FTP_PASSWORD=$(printf '%s' "$API_BODY" | json_member password)
    [ "$(printf '%s' "$API_BODY" | json_member user)" = "$FTP_USER" ] || fail "the account's login is not $FTP_USER: $(said)"
    if ftp_put "am ersten Tag" tag1.txt >>"$LOG" 2>&1 && [ "$(cexec "$C" cat "$SITE_DIR/public/ftp/tag1.txt")" = "am ersten Tag" ]; then
      pass "the FTPS account logs in and writes into the site"
    else
      fail "the FTPS account $FTP_USER could not write $SITE_DIR/public/ftp/tag1.txt"
    fi
  else
    fail "adding the FTPS account answered $(said)"
  fi

  if api_ok POST /api/mail/settings '{"hostname":"mail.example.test","email":"admin@example.test","spam_level":"medium","greylist":false,"max_size_mb":25}' &&
    api_ok POST /api/mail/install '' && job_end "$API_BODY" 600; then
    pass "mail server installed"
  else
    fail "mail installation: $(said) $JOB_STATUS $JOB_LOG"
  fi
  if api_ok POST "/api/mail/domains/$SITE" '{"on":true,"catch_all":""}' &&
    api_ok POST "/api/mail/domains/$SITE/boxes" "{\"local\":\"info\",\"password\":\"$MAIL_PASSWORD\",\"quota_mb\":100,\"new\":true}"; then
    pass "mail switched on for $SITE with the mailbox $MAILBOX"
  else
    fail "mail domain or mailbox: $(said)"
  fi
  if send_mail "Tag 1" >>"$LOG" 2>&1 && wait_until 90 mail_arrived "Tag 1"; then
    pass "a message to $MAILBOX on port 25 is read over IMAP"
  else
    fail "the message 'Tag 1' did not arrive in $MAILBOX (IMAP sees: $(imap_subjects | tr '\n' ' '); queue: $(cexec "$C" postqueue -p | tail -n 3 | tr '\n' ' '))"
  fi

  # The backup target: an account on the server's own sshd that takes the
  # agent's key.
  cexec "$C" sh -c 'id sicherung >/dev/null 2>&1 || adduser --disabled-password --gecos "" sicherung >/dev/null'
  if api_ok GET /api/backups/key; then
    key=$(printf '%s' "$API_BODY" | json_member public_key)
    cexec "$C" sh -c 'install -d -o sicherung -g sicherung -m 0700 ~sicherung/.ssh ~sicherung/sicherungen &&
      printf "%s\n" "$1" >~sicherung/.ssh/authorized_keys && chown sicherung: ~sicherung/.ssh/authorized_keys' sh "$key"
  fi
  target="{\"type\":\"sftp\",\"host\":\"127.0.0.1\",\"port\":22,\"user\":\"$BACKUP_USER\",\"path\":\"sicherungen\",\"keep\":3}"
  if api_ok POST /api/backups/test "$target" &&
    api_ok POST /api/backups/config "{\"schedule\":\"off\",\"every\":0,\"time\":\"03:00\",\"weekday\":0,\"keep\":5,\"days\":0,\"weeks\":0,\"months\":0,\"logs\":false,\"no_files\":false,\"no_dbs\":false,\"target\":$target}"; then
    pass "SFTP backup target on the server's own sshd takes the agent's key"
  else
    fail "SFTP backup target: $(said)"
  fi
  if api_ok POST "/api/domains/$SITE/backups" '{"files":true,"dbs":true}' && job_end "$API_BODY" 300; then
    BACKUP_FILE=$(backup_files | head -n 1)
    if [ -n "$BACKUP_FILE" ] && cexec "$C" test -s "/home/$BACKUP_USER/sicherungen/$SITE/$BACKUP_FILE"; then
      pass "backup $BACKUP_FILE made and copied to the SFTP target"
    else
      fail "backup '$BACKUP_FILE' is not on the SFTP target ($(cexec "$C" find "/home/$BACKUP_USER/sicherungen" | tr '\n' ' '))"
    fi
  else
    fail "backup: $(said) $JOB_STATUS $JOB_LOG"
  fi
  cexec "$C" sh -c 'echo nach der Sicherung >"$1/public/pruefung.php"' sh "$SITE_DIR"
  cexec "$C" mariadb -e "UPDATE $DB.notizen SET wert = 'nach der Sicherung' WHERE id = 1"
  if api_ok POST "/api/domains/$SITE/backups/restore" "{\"file\":\"$BACKUP_FILE\",\"files\":true,\"dbs\":true}" && job_end "$API_BODY" 300; then
    if [ "$(site_php)" = php-42 ] && [ "$(db_value)" = "vor der Sicherung" ]; then
      pass "restore brought back the site's files and database"
    else
      fail "after the restore the page says '$(site_php | head -c 100)' and the database '$(db_value)'"
    fi
  else
    fail "restore: $(said) $JOB_STATUS $JOB_LOG"
  fi
}

backup_files() {
  api GET "/api/domains/$SITE/backups" >/dev/null
  printf '%s' "$API_BODY" | python3 -c 'import json,sys
for b in json.load(sys.stdin).get("backups") or []: print(b["file"])'
}

# What must outlive every later step, one line per kind.
inventory() {
  cexec "$C" cat /var/lib/kovra/store.json | python3 -c 'import json,sys
try:
    d=json.load(sys.stdin)
except ValueError as e:
    print("store: unreadable:", e)
    sys.exit(0)
def names(key, field):
    return " ".join(sorted(str(x.get(field)) for x in (d.get(key) or [])))
print("sites:", names("domains","name"))
print("databases:", names("databases","name"))
print("cron jobs:", names("crons","id"))
print("users:", names("users","name"))
print("settings:", " ".join(sorted((d.get("settings") or {}).keys())))
for x in d.get("domains") or []:
    print("accounts of", x.get("name") + ":", " ".join(sorted(a.get("name","") for a in (x.get("ftp_accounts") or x.get("accounts") or []))))
' 2>&1
  echo "backups: $(backup_files | tr '\n' ' ')"
  echo "system user of the account: $(cexec "$C" getent passwd "$FTP_USER" | cut -d: -f1,3,6)"
  echo "mailbox: $(cexec "$C" grep -c "^$MAILBOX:" /etc/dovecot/kovra-users 2>/dev/null)"
  echo "cron file: $(cexec "$C" ls /etc/cron.d | grep kovra | tr '\n' ' ')"
}

# inventory_kept NAME-BEFORE NAME-NOW WHAT : the inventory now against an
# earlier one.
inventory_kept() {
  inventory >"$RUN/inventory-$2"
  if diff -u "$RUN/inventory-$1" "$RUN/inventory-$2" >"$RUN/inventory-$2.diff"; then
    pass "$3 kept the sites, databases, cron jobs, accounts, mailbox, backups and store"
  else
    fail "$3 changed what the day made: $(grep '^[-+][^-+]' "$RUN/inventory-$2.diff" | tr '\n' ' ')"
  fi
}

# Everything of the day still works: the page, the database, the cron job
# (it runs again), the FTPS account (it writes into the live folder), mail.
day_works() {
  label=$1
  if [ "$(site_php)" = php-42 ]; then pass "$label: PHP page answers"; else fail "$label: the PHP page answers '$(site_php | head -c 200)'"; fi
  if [ "$(db_value)" = "vor der Sicherung" ]; then pass "$label: database kept"; else fail "$label: the database holds '$(db_value)'"; fi
  n=$(cron_count)
  if wait_until 150 cron_runs "$n"; then pass "$label: the cron job runs"; else fail "$label: the cron job has not run again within 150 s"; fi
  name=$(echo "$label" | tr -c 'a-z0-9\n' '-')
  if ftp_put "$label" "$name.txt" >>"$LOG" 2>&1 && [ "$(cexec "$C" cat "$SITE_DIR/public/ftp/$name.txt")" = "$label" ]; then
    pass "$label: the FTPS account writes into the live folder"
  else
    fail "$label: the FTPS account did not write into $SITE_DIR/public/ftp ($(cexec "$C" findmnt -n -o SOURCE,TARGET -T "/srv/kovra-ftp/$FTP_USER/ftp" | tr '\n' ' '))"
  fi
  if send_mail "$label" >>"$LOG" 2>&1 && wait_until 90 mail_arrived "$label"; then
    pass "$label: mail arrives and is read over IMAP"
  else
    fail "$label: the message did not arrive (IMAP sees: $(imap_subjects | tr '\n' ' '))"
  fi
}
