// A Win32 kernel handle (a device, an event), closed with its owner. Null and
// INVALID_HANDLE_VALUE both hold nothing: the calls that make handles fail with one or the other.
#pragma once

#include <windows.h>

#include "core/unique_handle.h"

namespace qv {

struct KernelHandleTraits {
    using Value = HANDLE;
    static HANDLE none() noexcept { return nullptr; }
    static bool holds(HANDLE h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    static void close(HANDLE h) noexcept { (void)::CloseHandle(h); }
};

using KernelHandle = UniqueHandle<KernelHandleTraits>;

}  // namespace qv
