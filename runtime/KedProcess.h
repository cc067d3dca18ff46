// CKedProcess: the own process id, starting other programs, and the working directory and the
// directory of the running program.
//
// Thread safety: an object is a plain value; the static operations keep no state and may run on
// any thread (Spawn like any fork: other threads keep running in the parent).
#pragma once

#include <string>

class CKedProcess {
public:
    // Takes the process id from getpid().
    CKedProcess();
    CKedProcess(const CKedProcess&) = default;
    CKedProcess& operator=(const CKedProcess&) = default;
    virtual ~CKedProcess() = default;

    // Takes the process id again (after a fork, say).
    void Refresh();
    // The process id taken by the constructor or the last Refresh().
    int GetPid() const { return m_nPid; }

    // Starts sFile with the null-terminated argument vector apArgs (apArgs[0] is the program's own
    // name), searching PATH when sFile contains no slash. Does not wait. Returns the child's process
    // id, or -1 when no child could be created (null sFile or apArgs, or vfork failed). A child
    // whose program cannot be run ends at once with exit status 255. The caller owns the child: it
    // must reap it (waitpid) or it stays a zombie until this process ends.
    static int Spawn(const char* sFile, char* const apArgs[]);

    // The working directory followed by a slash; "./" when it cannot be read (longer than 349
    // characters, removed, ...).
    static std::string GetCurrentWorkDir();

    // The directory of the running program (from /proc/<pid>/exe) followed by a slash ("/" for a
    // program in the root directory); empty when the link cannot be read.
    static std::string GetCurrentProgDir();

private:
    int m_nPid;
};
