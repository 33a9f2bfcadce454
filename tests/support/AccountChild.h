// What a child started as another account holds of the process that started it, seen through /proc
// while it runs; and a starting process that has all a child must not get: a controlling terminal,
// a root-only file open on a descriptor without close-on-exec, LD_PRELOAD and a variable of its own.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/process/Process.h"

namespace testsupport {

// A token filled in by hand: the ids and groups, nothing else.
TLogonToken TokenFor(uint32_t uid, uint32_t gid, const std::vector<uint32_t>& groups);

struct ProcessView {
    bool Found = false;
    char State = '?';                           // 'S' once it waits for something
    long Session = -1;                          // session id
    long Tty = -1;                              // controlling terminal's device, 0 for none
    std::map<int, std::string> Descriptors;     // number -> what it names
    std::map<std::string, std::string> Environment;
};
ProcessView ViewProcess(pid_t pid);

struct CallerRun {
    pid_t Child = 0;
    ProcessView Caller, ChildView;
    std::string SecretFile;  // the root-only file the caller holds open
};

// Forks a caller with a pseudo-terminal as its controlling terminal and standard handles, the file
// secretFile (made root-only) open for reading and writing without close-on-exec, LD_PRELOAD and
// QV_CALLERS_OWN set; it runs start, which hands over the account child's process id (a start that
// goes on running, as a runner polling its child, keeps the caller busy; the views are taken
// meanwhile, once the child runs the program named command, as /proc/<pid>/comm gives it, and
// waits: while the system's loader starts it, it holds the libraries it opens). The
// caller is ended once both are seen; the child is the test's to end.
CallerRun StartFromATerminal(const std::string& secretFile, const std::string& command,
                             const std::function<void(const std::function<void(pid_t)>& started)>& start);

// The expectations on an account child: its own session, no controlling terminal, nothing of the
// caller's descriptors (with onlyStandard: descriptors 0-2 alone), the environment of the
// account user named, nothing of the caller's.
void ExpectCutOff(const CallerRun& run, const std::string& user, bool onlyStandard);

// Kills a process that is not this one's child and waits until it is gone.
void EndProcess(pid_t pid);

}  // namespace testsupport
