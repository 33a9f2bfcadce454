// A file system mounted by a test on a folder of its own, unmounted (and its loop device let go)
// when the object ends, also when an assertion ends the test early. Root only.
#pragma once

#include <memory>
#include <string>

#include "support/TestSupport.h"

namespace testsupport {

class Mount {
public:
    // A tmpfs with the mount options given (e.g. "nr_inodes=16").
    static std::unique_ptr<Mount> Tmpfs(const std::string& options, std::string& whyNot);
    // An ext4 image of sizeMb made with the mkfs.ext4 arguments given (e.g. {"-I", "128"}),
    // loop-mounted.
    static std::unique_ptr<Mount> Ext4Image(int sizeMb, const std::vector<std::string>& mkfsArgs,
                                            std::string& whyNot);
    ~Mount();
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    const std::string& Path() const { return path_; }  // with a trailing "/"

private:
    Mount() = default;
    TempDir dir_;
    std::string path_;
};

}  // namespace testsupport
