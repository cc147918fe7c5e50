// How much an upload allocates: the whole built-in image through the session (the flasher's
// path) and through the window's routes, against the simulated device running as a process of
// its own, so that every allocation counted here is the uploader's. Per-byte work (the write,
// the running CRC text, the piece a reader hands on, the hidden crcEdit) must not allocate:
// an upload of 260,096 bytes that allocated once a byte on any thread would count over 260,000.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "app/routes.h"
#include "resources/resources.h"
#include "session/session.h"
#include "support/fake_view.h"
#include "support/manual_ticks.h"
#include "support/process.h"
#include "support/wait.h"

namespace {

// Every allocation of the process through operator new, counted. Replacing the global operator
// is the one way to see what the standard library and Qt-free code allocate on every thread;
// the count is this test program's only shared state.
std::atomic<std::uint64_t>& allocationCount() {
    static std::atomic<std::uint64_t> count{0};
    return count;
}

}  // namespace

// The replacement pair is malloc and free throughout, which the compiler cannot see.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    allocationCount().fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace qv {
namespace {

using namespace std::chrono_literals;

// An upload allowed this many allocations for each page: a few per page (the answer's piece
// handed on, the window's changes for the page) fit easily, one per image byte never does.
constexpr std::uint64_t kAllocationsPerPage = 16;
constexpr std::uint64_t kPages = 1016;

// The simulated device as a program; the first line it prints is its port.
struct Devsim {
    test::Process process{{.argv = {QV_DEVSIM, "--timeout", "120"},
                           .err = test::Process::Output::into(STDERR_FILENO),
                           .ownGroup = true}};
    std::string port = process.readLine(20s).value_or("");
};

// Waits, on the calling thread, for a flag that another thread sets.
class Flag {
  public:
    void set() {
        {
            std::lock_guard lock(mutex_);
            set_ = true;
        }
        changed_.notify_all();
    }
    bool waitFor(std::chrono::seconds deadline) {
        std::unique_lock lock(mutex_);
        return qv::test::waitUntil(
            changed_, lock, [this] { return set_; }, deadline);
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool set_ = false;
};

TEST(Allocations, AnUploadThroughTheSessionAllocatesNothingPerByte) {
    Devsim devsim;
    ASSERT_FALSE(devsim.port.empty());
    test::ScratchDir noPorts;
    // What the session's threads tell, declared first so that it outlives the session.
    Flag found;
    Flag done;
    std::atomic<bool> succeeded{false};
    Session session(std::make_unique<test::ManualTicks>(), test::onlyPorts(noPorts));
    session.events.deviceFound = [&](const DataValue&) { found.set(); };
    session.events.finished = [&](const DataValue&) {
        succeeded = true;
        done.set();
    };
    session.events.failed = [&](const DataValue&) { done.set(); };
    session.switchOn();
    session.choosePort(DataValue(devsim.port));
    ASSERT_TRUE(found.waitFor(20s));

    const std::uint64_t before = allocationCount().load();
    session.startUpload();
    ASSERT_TRUE(done.waitFor(120s)) << "a hang, not a slow upload";
    const std::uint64_t during = allocationCount().load() - before;
    EXPECT_TRUE(succeeded);
    EXPECT_LT(during, kPages * kAllocationsPerPage) << during << " allocations in the upload";
    RecordProperty("allocations", std::to_string(during));
}

TEST(Allocations, AnUploadThroughTheWindowsRoutesAllocatesNothingPerByte) {
    Devsim devsim;
    ASSERT_FALSE(devsim.port.empty());
    test::ScratchDir noPorts;
    test::FakeView view;
    MainRoutes routes(view, std::make_unique<test::ManualTicks>(), test::onlyPorts(noPorts));
    routes.switchDeliveryOn();
    routes.portChosen(DataValue(devsim.port));
    ASSERT_TRUE(view.waitFor([&] { return view.enabled(Control::writeButton); }, 20s));
    view.positions.reserve(kPages);

    const std::uint64_t before = allocationCount().load();
    routes.writeClicked();
    ASSERT_TRUE(view.waitFor(
        [&] { return view.visible(Control::successLabel) || view.visible(Control::errorLabel); },
        120s))
        << "a hang, not a slow upload";
    const std::uint64_t during = allocationCount().load() - before;
    EXPECT_TRUE(view.visible(Control::successLabel)) << testing::PrintToString(view.log);
    EXPECT_LT(during, kPages * kAllocationsPerPage) << during << " allocations in the upload";
    RecordProperty("allocations", std::to_string(during));
}

}  // namespace
}  // namespace qv
