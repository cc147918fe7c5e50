// The simulated device: speaks the boot loader's side of the line on a pseudo-terminal, so that
// the tool can be tried and tested without hardware. It can pace its line like a real
// 38462 bit/s 8N1 line and misbehave on purpose.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
    StopReading,   // answers page faultPage (0: "VERS"), then the line takes no byte for `pause`
    Chatter,       // after the reply, a CR LF every `pause` until the first image byte comes
};

// Every fault, in declaration order, for option lists and tables of cases.
inline constexpr Fault kAllFaults[] = {
    Fault::None,         Fault::NoReply,  Fault::GarbageReply, Fault::SplitReply,
    Fault::PercentReply, Fault::WrongCrc, Fault::ExtraByte,    Fault::SplitAnswer,
    Fault::SilentFrom,   Fault::HangUp,   Fault::EarlyFinal,   Fault::LateAnswer,
    Fault::PuskReply,    Fault::Noise,    Fault::StopReading,  Fault::Chatter,
};
// The fault's name on the command line: "none", "no-reply", "wrong-crc", ...
std::string_view faultName(Fault fault);
// Reads a fault name; letter case, "-" and "_" do not matter ("WrongCrc", "wrong_crc").
std::optional<Fault> parseFault(std::string_view name);

// What the device sends under GarbageReply: a space (so it is cut into words) but no
// identification word, and bytes that a half-raw line would alter or swallow.
inline constexpr std::string_view kGarbageReply{"\xFF\x00\x5A\xA5 \x13\x11\r\n", 9};
// What the device answers to "PUSK" under PuskReply: matches neither answer (page or final).
inline constexpr std::string_view kPuskReply = "OK\r\n";
// Under SplitReply the identification reply's first write holds this many bytes unless told
// otherwise ("QUORVA"), so that both pieces end or begin inside the identification word.
inline constexpr std::size_t kSplitReplyFirst = 6;

// The line: 38462 bit/s, 8N1, so 10 bits a byte.
inline constexpr long long kLineBitsPerSecond = 38462;
inline constexpr long long kLineBitsPerByte = 10;
// The time that `bytes` bytes take on the line in one direction.
std::chrono::nanoseconds lineTime(std::size_t bytes);

struct Options {
    std::string model = "KVD5";
    std::string version = "1.1";
    int pages = 1016;    // the final answer (CRC + "FZ") follows this page
    bool paced = false;  // both directions at the pace of 38462 bit/s 8N1
    // When above 0, the device's side plays a USB serial adapter with a latency timer of this
    // period: the device's bytes leave one character time apart at 38462 bit/s, the adapter
    // holds them and hands the host what it holds at each tick (ticks at a random phase of the
    // adapter's own), and the device's time to answer a request varies from 0 to 16 ms.
    std::chrono::milliseconds latency{0};
    // The seed of the adapter's phase and of the answer times; 0: a random one.
    std::uint32_t seed = 0;
    // When above 0, a stray CR LF follows the reply to "VERS" this long after it (a device that
    // ends its reply with a line of its own, or noise on the line).
    std::chrono::milliseconds strayLineEnd{0};
    // When set, the device echoes "VERS" first and sends its reply this long after the echo.
    std::optional<std::chrono::milliseconds> echo{};
    // Under SplitReply: how many bytes of the reply the first write holds (at least 1).
    std::size_t splitAt = kSplitReplyFirst;
    Fault fault = Fault::None;
    int faultPage = 1;  // pages count from 1
    std::chrono::milliseconds pause{50};
    std::size_t noiseBytes = std::size_t{1} << 20;
    // When set, the image bytes received are saved there: every byte received after "VERS"
    // except a repeated "VERS" and "PUSK" (and what follows it), so that the file can be
    // compared with the image itself. Written when the run ends ("PUSK" or hang-up), or else
    // when the device stops.
    std::string saveTo;
    // What a correct upload sends; empty: the first pages*256 bytes of the embedded image
    // (followed by zero bytes where pages exceeds it, as the image reader gives them).
    std::vector<std::uint8_t> expected;
    // When set, the device plays its side through this serial port (a real adapter, a UART,
    // or the terminal side of a pseudo-terminal) instead of a pseudo-terminal of its own: the
    // line is set raw at 38462 bit/s (38400 where the driver takes no other rate) and put back
    // as it was found when the device is done. A hang-up then closes the port.
    std::string port;
};

struct Summary {
    int versRequests = 0;           // how many "VERS" were answered (or ignored, under NoReply)
    std::size_t bytesReceived = 0;  // image bytes received (excluding "VERS" and "PUSK")
    int pagesAnswered = 0;          // pages given an answer of any kind (not silence or noise)
    bool finalAnswerSent = false;
    bool puskReceived = false;
    bool bytesAfterPusk = false;  // anything arrived after "PUSK"
    bool imageMatches = false;    // the bytes received equal the expected image, in full
    bool hungUp = false;
    // With a latency timer: the replies and answers that reached the host in more than one part,
    // how long the adapter held their last bytes in all, and the device's own time to answer
    // in all (both are line time that no host can save).
    std::chrono::milliseconds latency{0};
    int answersSplit = 0;
    std::chrono::nanoseconds adapterHold{0};
    std::chrono::nanoseconds answerDelay{0};
    std::string error;  // the device's own trouble (saving, the pseudo-terminal)
    bool complete() const { return puskReceived && imageMatches && !bytesAfterPusk; }
    std::string line() const;  // a one-line human summary
};

class Device {
  public:
    // Opens the pseudo-terminal pair (or Options::port); throws std::runtime_error when it
    // cannot, and std::invalid_argument for pages below 1 or a negative faultPage.
    explicit Device(Options options);
    ~Device();  // stops serving and closes the pseudo-terminal
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // The path a program opens to talk to the device (/dev/pts/N), or Options::port.
    const std::string& portPath() const;
    // Serves the line on a thread of its own until stop() or destruction. The device keeps
    // its own end of the line open, so the tool may close and reopen the port meanwhile.
    void start();
    void stop();
    // Waits until the run has ended ("PUSK" received, or the device hung up), up to timeout.
    // A failure of the pseudo-terminal itself also ends the run (Summary::error says so).
    bool waitDone(std::chrono::milliseconds timeout);
    // Waits until `count` image bytes have been taken off the line, up to timeout.
    bool waitReceived(std::size_t count, std::chrono::milliseconds timeout);
    // Waits until `count` bytes in all (requests and image alike) have been read off the line,
    // up to timeout: a test that writes in parts sees each part taken before the next.
    bool waitTaken(std::size_t count, std::chrono::milliseconds timeout);
    Summary summary() const;
    // Every byte received after "VERS", in order ("PUSK" included).
    std::string received() const;
    // When each page's answer had gone onto the line: the moment the write of its last byte
    // returned (on a paced line, when that byte had crossed it; with a latency timer, when the
    // adapter handed it over). One entry per answer written
    // whole, in order; the clock is the system's monotonic one, which other processes share.
    std::vector<std::chrono::steady_clock::time_point> answersWritten() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::sim
