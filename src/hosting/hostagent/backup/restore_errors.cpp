/*
 * Turns errno values and the complaints of libarchive and the gzip reader into German messages.
 * The file and folder errors put germanCause behind a path, while archiveFault and gzipFault
 * choose their sentence by how an English text begins, ignoring case. No state is kept between
 * calls, but archiveFault reads the error currently set on the archive.
 */
#include "hosting/hostagent/backup/restore_errors.h"

#include <archive.h>
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "hosting/hostagent/backup/guarded_stream.h"

namespace hostagent {

std::string shownMember(std::string_view name) {
  constexpr size_t kShown = 200;
  std::string out;
  // Without the cast, where char is signed, the bytes of a UTF-8 letter such as ü would compare as
  // negative and each become '?'. The limit counts bytes, not letters.
  for (const char c : name.substr(0, kShown)) out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c);
  if (name.size() > kShown) out += "…";
  return out;
}

std::string germanCause(int err) {
  switch (err) {
    case ENOSPC:
      return "kein Platz mehr auf dem Datenträger";
    case EDQUOT:
      return "Speicherkontingent erschöpft";
    case EACCES:
    case EPERM:
      return "keine Berechtigung";
    case EROFS:
      return "das Dateisystem ist nur lesbar";
    case EMLINK:
      return "zu viele Einträge im Ordner der Website";
    case ENAMETOOLONG:
      return "Name ist zu lang";
    case EFBIG:
      return "Datei zu groß";
    case EIO:
      return "Ein-/Ausgabefehler";
    case EISDIR:
      return "dort steht ein Ordner";
    case ENOTDIR:
      return "auf dem Weg steht eine Datei, kein Ordner";
    default:
      return std::strerror(err);
  }
}

base::Error fileNotWritten(const std::string& path, int err) {
  return base::Error(path + " lässt sich nicht schreiben: " + germanCause(err));
}

base::Error folderNotMade(const std::string& path, int err) {
  return base::Error("Ordner " + path + " lässt sich nicht anlegen: " + germanCause(err));
}

namespace {

bool beginsFolded(std::string_view text, std::string_view start) {
  // The length comes first because a string_view need not end in a NUL: strncasecmp then stays
  // within both views.
  return text.size() >= start.size() && ::strncasecmp(text.data(), start.data(), start.size()) == 0;
}

}  // namespace

base::Error archiveFault(struct archive* a) {
  const char* raw = archive_error_string(a);
  const std::string_view why = raw ? raw : "";
  if (raw && archive_errno(a) == kStreamFault) return base::Error("Archiv ist beschädigt: " + std::string(why));
  // The library's texts that the guard in front of it leaves possible.
  struct Told {
    std::string_view english, german;
  };
  static constexpr Told kTold[] = {
      {"Truncated", "es bricht mitten in einem Eintrag ab"},
      {"Damaged tar archive", "ein Kopfblock ist beschädigt"},
      {"Malformed sparse map", "eine Liste von Datenbereichen ist unlesbar"},
      {"Unrecognized GNU sparse", "ein Eintrag hat Datenbereiche in einer unbekannten Form"},
      {"Too many special headers", "zu viele Zusatzköpfe vor einem Eintrag"},
      {"Can't allocate", "kein Speicher zum Lesen des Archivs"},
      {"Couldn't allocate", "kein Speicher zum Lesen des Archivs"},
  };
  // The first matching start wins and the rest of the text is dropped: "Truncated tar archive"
  // becomes "es bricht mitten in einem Eintrag ab".
  for (const Told& t : kTold) {
    if (beginsFolded(why, t.english)) return base::Error("Archiv ist beschädigt: " + std::string(t.german));
  }
  if (why.empty()) return base::Error("Archiv ist beschädigt: Lesefehler");
  return base::Error("Archiv ist beschädigt: Lesefehler (" + std::string(why) + ")");
}

std::string gzipFault(const std::string& cause, const std::string& where) {
  // The position lands in the middle of a sentence, so it has to be a German phrase of place.
  const std::string at = where.empty() ? "am Anfang" : where;
  if (beginsFolded(cause, "truncated")) return "die komprimierten Daten brechen " + at + " ab";
  // The blank in "read " keeps out words that merely begin that way, such as "reader". This case
  // blames the file, not its data, so it quotes the cause and leaves out the position.
  if (beginsFolded(cause, "read ")) return "die Datei der Sicherung lässt sich nicht lesen (" + cause + ")";
  return "die komprimierten Daten sind " + at + " beschädigt";
}

}  // namespace hostagent
