// A folder of the test's own under /dev/shm, where port names may lie (a port is a path under
// /dev): for links in a shared folder, and for new nodes of the machine's own devices.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace qv::test {

class DevFolder {
  public:
    DevFolder() {
        std::string pattern = "/dev/shm/qv-test-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~DevFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    DevFolder(const DevFolder&) = delete;
    DevFolder& operator=(const DevFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // A new node `name` in the folder for the character device that `original` is: a name that
    // only this test uses, so that an inotify watch on it sees this test's opens alone (the
    // machine's /dev/null is opened all the time). Empty when there is no such device here or
    // the node cannot be made (that takes root).
    std::string deviceNode(const std::string& original, const std::string& name) const {
        struct stat st {};
        if (::stat(original.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return {};
        const std::string node = (path_ / name).string();
        if (::mknod(node.c_str(), S_IFCHR | (st.st_mode & 07777), st.st_rdev) != 0) return {};
        return node;
    }

  private:
    std::filesystem::path path_;
};

}  // namespace qv::test
