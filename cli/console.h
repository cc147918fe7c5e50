// The console the flasher writes to: its two streams, made ready for the run and put back as
// they were afterwards. Only the output's writer thread writes to it.
#pragma once

#include <memory>
#include <string_view>

namespace qv::flash {

class Console {
  public:
    enum class Stream { Out, Err };

    // Also makes a closed output harmless: writes to it fail and are dropped (on Linux SIGPIPE
    // is ignored from here on).
    Console();
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Whether standard output is a terminal that shows live lines, and whether it carries out
    // escape sequences (cursor movement; on Windows write() carries them out through the
    // console's interface); a terminal without them is redrawn with a carriage return alone.
    bool terminal() const;
    bool escapes() const;
    // The terminal's size now (80 by 24 when unknown).
    int columns() const;
    int rows() const;

    // Writes UTF-8 text to a stream whole, waiting while the stream takes nothing. Once the
    // stream is closed (a pipe whose reader has gone, a terminal hung up), this and every later
    // write to it are dropped.
    void write(Stream stream, std::string_view utf8);

    // The program was started on a console of its own (Windows: by a double-click in
    // Explorer), which closes when it ends: then waitForKey() keeps the window open until the
    // user has read it.
    bool ownWindow() const;
    void waitForKey();

    // Puts back what the constructor changed (the destructor does it too): for a program that
    // ends without unwinding.
    void putBack();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::flash
