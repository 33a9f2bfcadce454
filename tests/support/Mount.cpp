/*
 * Gives a test a file system of its own, mounted on the folder mnt/ inside the Mount's TempDir:
 * either a tmpfs mounted through mount(2) or an ext4 image made by mkfs.ext4 and loop-mounted by
 * mount(8). Both factories check for root first. On any failure they return nullptr and put the
 * reason in whyNot. The destructor body unmounts before the TempDir member is destroyed, so the
 * folder is removed only after the mount is gone.
 */
#include "support/Mount.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "support/ServiceSupport.h"

namespace testsupport {

std::unique_ptr<Mount> Mount::Tmpfs(const std::string& options, std::string& whyNot) {
    if (geteuid() != 0) {
        whyNot = "needs root to mount a file system";
        return nullptr;
    }
    std::unique_ptr<Mount> m(new Mount);
    m->path_ = m->dir_ / "mnt/";
    std::filesystem::create_directory(m->path_);
    // Flags 0 gives a plain read-write mount. The options string goes to the kernel as mount data,
    // and a rejected option or a missing privilege is reported through errno.
    if (mount("tmpfs", m->path_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        whyNot = std::string("tmpfs cannot be mounted here: ") + std::strerror(errno);
        return nullptr;
    }
    return m;
}

std::unique_ptr<Mount> Mount::Ext4Image(int sizeMb, const std::vector<std::string>& mkfsArgs,
                                        std::string& whyNot) {
    if (geteuid() != 0) {
        whyNot = "needs root to mount a file system";
        return nullptr;
    }
    // Both tools are checked before any work is done, so a missing one becomes a reason to skip
    // rather than a failed RunProgram.
    for (const char* tool : {"/usr/sbin/mkfs.ext4", "/usr/bin/mount"})
        if (access(tool, X_OK) != 0) {
            whyNot = std::string("needs ") + tool;
            return nullptr;
        }
    std::unique_ptr<Mount> m(new Mount);
    const std::string image = m->dir_ / "ext4.img";
    m->path_ = m->dir_ / "mnt/";
    std::filesystem::create_directory(m->path_);
    // Caller arguments go between the fixed flags and the image path and size. For sizeMb 8 and
    // {"-I", "128"} the command is mkfs.ext4 -q -F -I 128 <dir>ext4.img 8M.
    std::vector<std::string> args = {"-q", "-F"};
    args.insert(args.end(), mkfsArgs.begin(), mkfsArgs.end());
    args.push_back(image);
    args.push_back(std::to_string(sizeMb) + "M");
    const ProgramResult made = RunProgram("/usr/sbin/mkfs.ext4", args);
    if (made.ExitCode != 0) {
        whyNot = "mkfs.ext4 failed: " + made.Err;
        return nullptr;
    }
    // A loop device that mount(8) sets up is let go when the file system is unmounted.
    const ProgramResult mounted = RunProgram("/usr/bin/mount", {"-o", "loop", image, m->path_});
    if (mounted.ExitCode != 0) {
        whyNot = "the image cannot be loop-mounted here: " + mounted.Err;
        return nullptr;
    }
    return m;
}

Mount::~Mount() {
    if (path_.empty()) return;
    // A plain unmount fails while something still uses the mount. The lazy detach then takes it
    // out of the tree at once, so the TempDir removal that follows sees an empty mnt/.
    if (umount2(path_.c_str(), 0) != 0) umount2(path_.c_str(), MNT_DETACH);
}

}  // namespace testsupport
