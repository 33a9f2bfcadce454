// What root may run or read on behalf of an account: a program of an installation folder, the
// settings file it takes. Paths are paths of the operating system (UTF-8).
#pragma once

#include <cstdint>
#include <string>

// True when no one but root and the user uid can change what path names. The path is taken as
// given, one name at a time from "/", each looked at without following it: every folder on the
// way, every link met and the file itself must belong to root or uid, and no folder or file may be
// writable by its group or by others (a folder with the sticky bit that root owns excepted: there
// no one replaces another's entries); a link's target is then taken the same way. resolved gets
// the file's path with every link resolved, so that what was checked is what is used.
// Otherwise false with errno: EACCES, and why names what another user can change ("<path> can be
// written by a user other than root", with " and " + account when account is not empty); any
// other value is the system's error of the step that failed, why then empty. refused, when given,
// gets the path (as walked) of what another user can change, for a caller that says what to do.
bool CheckTrustedPath(const std::string& path, uint32_t uid, const std::string& account, std::string& resolved,
                      std::string& why, std::string* refused = nullptr);

// Opens path for reading once CheckTrustedPath(path, uid, account) allows it, the file itself
// taken without following a link and looked at on the descriptor (owner root or uid, writable by
// neither its group nor others), so that what was checked is what is read. Returns the descriptor
// (close-on-exec, non-blocking), else -1 with errno: ENOENT or ENOTDIR for a file that is not there,
// EACCES with why as CheckTrustedPath gives it, or the system's error of the step that failed.
int OpenTrustedFile(const std::string& path, uint32_t uid, const std::string& account, std::string& why);

// The warning for a settings file of mode that its group or others may read ("" when they may
// not): the key that encrypts the passwords it holds is known. path and the text are Windows-1252.
std::string ReadableByOthersWarning(const std::string& path, uint32_t mode);

// The calling process acts as root (its effective user).
bool RunsAsRoot();
// The owner of the file path names (links followed, else a link's own owner); false with errno.
bool FileOwner(const std::string& path, uint32_t& uid, bool followLinks = true);
// A local user's name, else the user's number.
std::string UserName(uint32_t uid);
