// The simulated device: speaks the boot loader's side of the line on a pseudo-terminal, so that
// the tool can be tried and tested without hardware. It can pace its line like a real
// 38462 bit/s 8N1 line and misbehave on purpose.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qv::sim {

enum class Fault {
    None,
    NoReply,       // never answers "VERS" (and nothing else)
    GarbageReply,  // answers "VERS" with bytes that name no device
    SplitReply,    // the identification reply in two writes, `pause` apart
    PercentReply,  // the model word carries "%2"
    WrongCrc,      // the answer to page faultPage carries a wrong CRC
    ExtraByte,     // the answer to page faultPage has one byte more (a carriage return)
    SplitAnswer,   // the answer to page faultPage in two writes, `pause` apart
    SilentFrom,    // no answer from page faultPage on
    HangUp,        // hangs up the line when page faultPage is complete (0: right after "VERS")
    EarlyFinal,    // answers page faultPage with the final answer (CRC + "FZ")
    LateAnswer,    // answers page faultPage only after `pause`
    PuskReply,     // answers "PUSK" with bytes that match no answer mask
    Noise,         // sends noiseBytes of noise instead of the answer to page faultPage
};

struct Options {
    std::string model = "KVD5";
    std::string version = "1.1";
    int pages = 1016;    // the final answer (CRC + "FZ") follows this page
    bool paced = false;  // both directions at the pace of 38462 bit/s 8N1
    Fault fault = Fault::None;
    int faultPage = 1;  // pages count from 1
    std::chrono::milliseconds pause{50};
    std::size_t noiseBytes = std::size_t{1} << 20;
    std::string saveTo;  // when set, every byte received after "VERS" is saved there
    std::vector<std::uint8_t> expected;  // what a correct upload sends; empty: the embedded image
};

struct Summary {
    int versRequests = 0;           // how many "VERS" were answered (or ignored, under NoReply)
    std::size_t bytesReceived = 0;  // image bytes received (excluding "VERS" and "PUSK")
    int pagesAnswered = 0;
    bool finalAnswerSent = false;
    bool puskReceived = false;
    bool bytesAfterPusk = false;  // anything arrived after "PUSK"
    bool imageMatches = false;    // the bytes received equal the expected image, in full
    bool hungUp = false;
    bool complete() const { return puskReceived && imageMatches && !bytesAfterPusk; }
    std::string line() const;  // a one-line human summary
};

class Device {
  public:
    // Opens the pseudo-terminal pair; throws std::runtime_error when it cannot.
    explicit Device(Options options);
    ~Device();  // stops serving and closes the pseudo-terminal
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // The path a program opens to talk to the device (/dev/pts/N).
    const std::string& portPath() const;
    // Serves the line on a thread of its own until stop() or destruction.
    void start();
    void stop();
    // Waits until the run has ended ("PUSK" received, or the device hung up), up to timeout.
    bool waitDone(std::chrono::milliseconds timeout);
    Summary summary() const;
    // Every byte received after "VERS", in order ("PUSK" included).
    std::string received() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::sim
