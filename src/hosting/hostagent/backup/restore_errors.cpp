#include "hosting/hostagent/backup/restore_errors.h"

#include <cerrno>
#include <cstring>

namespace hostagent {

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

}  // namespace hostagent
