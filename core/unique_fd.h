// A POSIX file descriptor, closed with its owner (-1 holds nothing).
#pragma once

#include <unistd.h>

#include "core/unique_handle.h"

namespace qv {

struct FdTraits {
    using Value = int;
    static constexpr int none() noexcept { return -1; }
    static bool holds(int fd) noexcept { return fd >= 0; }
    static void close(int fd) noexcept { (void)::close(fd); }
};

using UniqueFd = UniqueHandle<FdTraits>;

}  // namespace qv
