# The package's own account and data folder, known to preinst (which
# refuses to take anyone else's) and postrm (whose purge removes only what
# the package made). scripts/package puts this text in place of their line
# "#ACCOUNT#".
#
# Every build of the package has made the account the same way: a system
# user kovra with its own group kovra, the home /var/lib/kovra (the panel's
# data folder), the shell /usr/sbin/nologin, the description "Tarvolo
# Web-Panel" and a locked password. An account that differs in any of these
# was made or changed by someone else: a person may log in with it, and its
# files are not the panel's.

PANEL_HOME=/var/lib/kovra
PANEL_GECOS="Tarvolo Web-Panel"
# The shells that let no one log in.
NO_LOGIN="/usr/sbin/nologin /sbin/nologin /bin/false /usr/bin/false"

# What of the account kovra is not as the package makes it, as one German
# list ("Anmelde-Shell /bin/bash, Passwort gesetzt"); nothing when it is the
# package's own or there is none.
account_differences() {
  entry=$(getent passwd kovra) || return 0
  IFS=: read -r _ field uid gid gecos home shell <<ENTRY
$entry
ENTRY
  if shadow=$(getent shadow kovra); then
    password=$(echo "$shadow" | cut -d: -f2)
  else
    password=$field
  fi
  group=$(getent group "$gid" | cut -d: -f1)
  said=""
  add() { said="${said:+$said, }$1"; }
  if [ "$uid" -eq 0 ] || [ "$uid" -ge 1000 ]; then add "uid $uid"; fi
  [ "$group" = kovra ] || add "Gruppe ${group:-$gid}"
  [ "$home" = "$PANEL_HOME" ] || add "Home $home"
  case " $NO_LOGIN " in
    *" $shell "*) ;;
    *) add "Anmelde-Shell ${shell:-/bin/sh}" ;;
  esac
  # A locked password is made of "!" and "*" only; anything else is a hash
  # someone set, and an empty one lets anyone in.
  case "$password" in
    "") add "leeres Passwort" ;;
    *[!!*]*) add "Passwort gesetzt" ;;
  esac
  # adduser fills the further parts of the description with empty ones.
  case "$gecos" in
    "") add "ohne Beschreibung" ;;
    "$PANEL_GECOS" | "$PANEL_GECOS",*)
      rest=${gecos#"$PANEL_GECOS"}
      case "$rest" in *[!,]*) add "Beschreibung „$gecos“" ;; esac
      ;;
    *) add "Beschreibung „$gecos“" ;;
  esac
  if [ -n "$said" ]; then echo "$said"; fi
}

# Whether a name in the data folder is one the panel makes there: its store
# with its lock and the store's temporary copy, the statistics, the update
# spool, the login backgrounds, the file manager's and the import's spools,
# the site pictures and the safety dumps of deleted databases.
panel_data_name() {
  case "$1" in
    store.json | store.json.tmp | store.lock | stats | updates | branding | uploads | downloads | imports | shots | \
      db-archive) return 0 ;;
  esac
  return 1
}

# The entries of the data folder that the panel did not make, by name, one
# a line. A link in place of the folder is not followed.
foreign_data() {
  [ -d "$PANEL_HOME" ] && [ ! -L "$PANEL_HOME" ] || return 0
  for entry in "$PANEL_HOME"/* "$PANEL_HOME"/.[!.]* "$PANEL_HOME"/..?*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    panel_data_name "${entry##*/}" || echo "${entry##*/}"
  done
}
