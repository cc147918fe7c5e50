// The check every fuzz target uses: a broken invariant names itself and aborts, so that
// libFuzzer stops and keeps the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace qv::fuzz {

[[noreturn]] inline void invariantBroken(const char* file, int line, const char* condition) {
    std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, condition);
    std::abort();
}

}  // namespace qv::fuzz

#define QV_FUZZ_CHECK(condition)                                                       \
    do {                                                                               \
        if (!(condition)) ::qv::fuzz::invariantBroken(__FILE__, __LINE__, #condition); \
    } while (false)
