// Rights of a run started with more than its caller's (a file capability, set-user-ID
// or set-group-ID program). Only the open of the port device needs the extra right;
// everything else runs with the caller's ids and no capability in effect.
#pragma once

namespace kdr {

// Start-up, before anything is opened: a run with extra rights (gained at exec, or
// the port right inherited as an ambient capability) becomes the caller
// (real, effective and file-system ids) and keeps CAP_SYS_RAWIO in the permitted set
// only, with the elevated user and group as saved ids. Any other run is left as it
// is, a run started by root too. Returns 0, or the error number of the call that
// failed, every extra right then given up for good; where one cannot be, the run
// ends here without a report.
int StartWithCallerRights();

// open(2) of the port device with the extra rights in force for this one call and
// the caller's rights back before it returns, whether or not the open succeeded.
// A failure to take or give back the rights ends the run with the I/O failure,
// reported only once nothing beyond the caller's rights is in force: a right that
// cannot be given back is given up for good, and where that fails too the run ends
// without a report.
int OpenWithPortRight(const char* path, int flags);

// Every right beyond the caller's given up for good (ids, saved ids and every
// capability), for a process whose port descriptors are all open, which is made not
// dumpable first so that the caller cannot take those descriptors; nothing for a run
// without extra rights. Where one stays in force the run ends without a report.
void GiveUpExtraRights();

}  // namespace kdr
