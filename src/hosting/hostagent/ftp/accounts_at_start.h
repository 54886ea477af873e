// The extra accounts bound at every start of the agent, from their lines in
// /etc/fstab, which mount nothing by themselves ("noauto"). What earlier
// builds left is brought up to what this build writes, whatever build came
// before: their lines, which mount -a took up at boot along every link on
// the path, get "noauto"; an account still bound to a folder a restore set
// aside is bound to its folder again.
#pragma once

namespace hostagent {

// Each account whose mount point shows anything but its folder (opened from
// / one component at a time, without following any link) is bound anew;
// where the folder is gone or a link, the mount point is left empty and
// the log says so. Mounts already right stay, with their sessions. In test
// mode nothing is read, written or mounted.
void bindAccountsAtStart();

}  // namespace hostagent
