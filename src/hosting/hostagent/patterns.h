// Every regular expression of the hosting agent, compiled once at the first
// use (a pattern that does not compile stops the program there; the unit
// tests use every one) and shared read-only by all request and job threads
// afterwards. Compiled at start they would cost every process of the
// program, most of which never use them, a few megabytes of heap.
//
// The patterns keep the anchors of their definitions: without the m flag,
// RE2's ^ and $ match only at the very start and end of the text (never
// before a final line feed), so "abc\n" does not pass "^abc$".
#pragma once

#include <re2/re2.h>

#include <string_view>

namespace hostagent {

struct Patterns {
  // site names
  RE2 label{"^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$"};
  RE2 topLabel{"^[a-z]{2,63}$|^xn--[a-z0-9-]{1,59}$"};
  // versions, folders, addresses
  RE2 phpVersion{"^[5-9]\\.[0-9]$"};
  RE2 docRoot{"^public(/[A-Za-z0-9_][A-Za-z0-9._-]{0,63}){0,5}$"};
  RE2 email{"^[A-Za-z0-9._%+-]{1,64}@[A-Za-z0-9.-]{1,190}\\.[A-Za-z]{2,63}$"};
  // redirects
  RE2 forwardTarget{"^https?://[A-Za-z0-9.-]+(:[0-9]{1,5})?(/[A-Za-z0-9._~:/?#@!&()*+,=%-]{0,500})?$"};
  RE2 redirectSource{"^/[A-Za-z0-9._~/-]{0,200}$"};
  RE2 redirectTarget{
      "^(https?://[A-Za-z0-9.-]+(:[0-9]{1,5})?(/[A-Za-z0-9._~:/?#@!&()*+,=%-]{0,500})?|/"
      "[A-Za-z0-9._~:/?#@!&()*+,=%-]{0,500})$"};
  // own nginx lines that replace a default directive
  RE2 ownBodySize{"(?m)^\\s*client_max_body_size\\s"};
  RE2 ownIndex{"(?m)^\\s*index\\s"};
  RE2 ownLocationRoot{"(?m)^\\s*location\\s+/\\s*\\{"};
  // PHP setting values by kind, and own php.ini lines
  RE2 phpInt{"^[0-9]{1,7}$"};
  RE2 phpSize{"^(-1|[0-9]{1,6}[KMGkmg]?)$"};
  RE2 phpOnOff{"^(On|Off)$"};
  RE2 phpText{"^[A-Za-z_]+(/[A-Za-z0-9_+\\-]+){0,2}$"};
  RE2 phpOwnLine{"^([a-z][a-z0-9_.]{1,63})\\s*=\\s*(.*)$"};
  // cron jobs
  RE2 cronID{"^[a-f0-9]{6}$"};
  RE2 cronField{"^[0-9A-Za-z*/,\\-]{1,40}$"};
  RE2 cronURL{"^https?://[A-Za-z0-9\\-._~:/?#\\[\\]@!$&()*+,;=%]{1,1000}$"};
  RE2 cronPHPWord{"^(/usr/(local/)?bin/)?php([0-9]\\.[0-9])?$"};
  // databases, their users and phpMyAdmin releases
  RE2 dbName{"^[a-z][a-z0-9_]{1,47}$"};
  RE2 dbUser{"^[a-z][a-z0-9_]{1,31}$"};
  RE2 releaseVersion{"^[0-9]+\\.[0-9]+\\.[0-9]+$"};
  // DNS providers' API keys
  RE2 apiKey{"^[A-Za-z0-9._-]{20,200}$"};
  // mail addresses, mailbox local parts and stored mailbox password hashes
  RE2 mailAddr{"^[a-z0-9._+-]{1,64}@[a-z0-9.-]{3,253}$"};
  RE2 mailLocal{"^[a-z0-9]([a-z0-9._+-]{0,62}[a-z0-9])?$"};
  RE2 mailHash{"^\\{SSHA512\\}[A-Za-z0-9+/=]{100,120}$"};
  // server-wide settings: size values and the keys of own lines
  RE2 serverSize{"^(-1|[0-9]{1,6}[KMG]?)$"};
  RE2 ownLineKey{"^[a-z][a-z0-9_.-]{1,63}$"};
  // PHP versions that apt offers, one line of apt-cache search each
  RE2 aptFPMLine{"^php([5-9]\\.[0-9])-fpm\\s"};
  // extra FTP and SFTP accounts, and the titles of live session processes
  RE2 accountName{"^[a-z][a-z0-9_]{2,24}$"};
  RE2 accountFolder{"^[A-Za-z0-9_][A-Za-z0-9._ -]{0,63}(/[A-Za-z0-9_][A-Za-z0-9._ -]{0,63}){0,7}$"};
  RE2 vsftpdTitle{"^vsftpd: ([0-9a-fA-F.:]+)/([a-z_][a-z0-9_.-]*): "};
  RE2 sshdTitle{"^sshd(?:-session)?: ([a-z_][a-z0-9_.-]*)@(internal-sftp|notty)"};
  RE2 peerPID{"pid=([0-9]+)"};
};

// The compiled set; the first call compiles it.
const Patterns& patterns();

// Whether the pattern matches somewhere in text (anchors decide the rest).
inline bool matches(const RE2& re, std::string_view text) { return RE2::PartialMatch(text, re); }

}  // namespace hostagent
