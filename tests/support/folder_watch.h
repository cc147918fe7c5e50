// Whether a process watches a folder with inotify, as /proc shows it (fdinfo lists each watch's
// inode and file system): how a test sees that a program has begun to wait for a name to appear
// there, rather than guessing how long its start takes.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace qv::test {

inline bool watchesFolder(pid_t pid, const std::filesystem::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return false;
    // The kernel names the file system by its own device number: major in the bits above 20.
    const unsigned long long kernelDevice =
        (static_cast<unsigned long long>(major(st.st_dev)) << 20) | minor(st.st_dev);
    std::error_code error;
    std::filesystem::directory_iterator info("/proc/" + std::to_string(pid) + "/fdinfo", error);
    for (const std::filesystem::directory_iterator end{}; !error && info != end;
         info.increment(error)) {
        std::ifstream file(info->path());
        for (std::string line; std::getline(file, line);) {
            unsigned wd = 0;
            unsigned long long ino = 0;
            unsigned long long sdev = 0;
            if (std::sscanf(line.c_str(), "inotify wd:%x ino:%llx sdev:%llx", &wd, &ino, &sdev) ==
                    3 &&
                ino == st.st_ino && sdev == kernelDevice)
                return true;
        }
    }
    return false;
}

}  // namespace qv::test
