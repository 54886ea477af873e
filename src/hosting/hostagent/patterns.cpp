/*
 * Builds the shared set of regular expressions at the first call and checks that each one
 * compiled; later calls get the same set.
 */
#include "hosting/hostagent/patterns.h"

#include <cstdlib>

#include "base/log.h"

namespace hostagent {
namespace {

const Patterns& compiled() {
  // The language makes threads that arrive during this initialisation wait for its end, so none
  // sees a half-checked set and no lock is needed.
  static const Patterns* set = [] {
    auto* p = new Patterns();  // lives for the whole process, shared read-only
    // RE2 does not throw on a bad pattern but reports it through ok(), so a new member must be
    // added to this list to be checked.
    for (const RE2* re : {&p->label, &p->topLabel, &p->phpVersion, &p->docRoot, &p->email, &p->forwardTarget,
                          &p->redirectSource, &p->redirectTarget, &p->ownBodySize, &p->ownIndex,
                          &p->ownLocationRoot, &p->phpInt, &p->phpSize, &p->phpOnOff, &p->phpText,
                          &p->phpOwnLine, &p->cronID, &p->cronField, &p->cronURL, &p->cronPHPWord,
                          &p->dbName, &p->dbUser, &p->releaseVersion, &p->serverSize, &p->ownLineKey,
                          &p->aptFPMLine, &p->apiKey, &p->mailAddr, &p->mailLocal, &p->mailHash,
                          &p->accountName, &p->accountFolder, &p->vsftpdTitle, &p->sshdTitle, &p->peerPID}) {
      if (!re->ok()) {
        base::Logf("Fehler: Muster {} ungültig: {}", re->pattern(), re->error());
        std::exit(1);
      }
    }
    return p;
  }();
  return *set;
}

}  // namespace

const Patterns& patterns() { return compiled(); }

}  // namespace hostagent
