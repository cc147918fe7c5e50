// For a program: one JSON object a line on standard output, each naming its port right after
// the event's name. Device text is carried as UTF-8 but otherwise unchanged; the JSON writer
// escapes the control characters.
#include <cmath>
#include <nlohmann/json.hpp>

#include "cli/outcome.h"
#include "cli/output/output.h"
#include "cli/texts.h"
#include "core/hex.h"
#include "core/text1251.h"

namespace qv::flash {
namespace {

using Json = nlohmann::ordered_json;

// Limits such as firstBytes() are applied to the raw bytes before this conversion. The sizes
// therefore count device bytes, and a cut cannot split a UTF-8 sequence.
std::string jsonText(std::string_view cp1251) {
    return cp1251ToUtf8(cp1251);
}

// Numbers with a fixed number of decimals, written from their decimal digits: a key and its
// JSON text. The key's place among the fields is kept by a null in the fields.
using Decimals = std::map<std::string, std::string>;

// Hundredths of a percent, thousandths of a second.
std::string percent(double value) {
    return fixedDecimal(std::llround(value * 100), 2);
}
std::string seconds(double value) {
    return fixedDecimal(std::llround(value * 1000), 3);
}
std::string seconds(Clock::duration d) {
    return fixedDecimal(std::chrono::round<std::chrono::milliseconds>(d).count(), 3);
}

// The "failed" event's reason.
const char* failureReason(FailureKind kind) {
    switch (kind) {
        case FailureKind::Mismatch:
            return "mismatch";
        case FailureKind::TimeOut:
            return "time_out";
        case FailureKind::NotStarted:
            return "not_started";
        case FailureKind::LineGone:
            return "line_gone";
    }
    return "mismatch";
}

class JsonSink final : public Sink {
  public:
    JsonSink(Console& console, bool summary) : console_(console), summary_(summary) {}

    void show(const std::string& port, const Event& e) override {
        // The type held by the variant picks the on() overload. A new event type without an
        // overload here does not compile, so none can be forgotten.
        std::visit([&](const auto& ev) { on(port, ev); }, e);
    }

  private:
    void emit(const std::string& port, std::string_view name, Json fields = Json::object(),
              const Decimals& decimals = {}) {
        const auto text = [](const Json& j) {
            return j.dump(-1, ' ', false, Json::error_handler_t::replace);
        };
        std::string line = "{\"event\":" + text(name);
        if (!port.empty()) line += ",\"port\":" + text(port);
        for (const auto& [key, value] : fields.items()) {
            line += ',' + text(key) + ':';
            const auto decimal = decimals.find(key);
            line += decimal != decimals.end() ? decimal->second : text(value);
        }
        console_.write(Console::Stream::Out, line + "}\n");
    }

    void on(const std::string& port, const event::Opened&) { emit(port, "port_opened"); }
    void on(const std::string& port, const event::Identified& e) {
        const DeviceInfo& d = e.device;
        const bool truncated = d.deviceText.size() > kShownDeviceText ||
                               d.word.size() > kShownBytes || d.model.size() > kShownBytes ||
                               d.version.size() > kShownBytes;
        emit(port, "identified",
             {{"device_text", jsonText(firstBytes(d.deviceText, kShownDeviceText))},
              {"word", jsonText(firstBytes(d.word))},
              {"model", jsonText(firstBytes(d.model))},
              {"version", jsonText(firstBytes(d.version))},
              {"truncated", truncated},
              {"image_model", kImageModel},
              {"image_version", kImageVersion}});
    }
    void on(const std::string& port, const event::NotRecognised& e) {
        emit(port, "not_recognised",
             {{"reply", jsonText(firstBytes(e.piece))},
              {"reply_hex", toHex(firstBytes(e.piece))},
              {"reply_bytes", e.piece.size()},
              {"truncated", e.piece.size() > kShownBytes}});
    }
    void on(const std::string& port, const event::UploadStarted&) {
        emit(port, "upload_started", {{"pages", kPages}, {"bytes", kImageSize}});
    }
    void on(const std::string& port, const event::Progress& e) {
        const auto f = progressFigures(e.pages, e.elapsed);
        Json j = {{"pages_acknowledged", e.pages},
                  {"pages", kPages},
                  {"percent", nullptr},
                  {"bytes_per_second", std::lround(f.bytesPerSecond)},
                  {"seconds_left", nullptr}};
        Decimals decimals = {{"percent", percent(f.percent)}};
        if (f.secondsLeft) decimals["seconds_left"] = seconds(*f.secondsLeft);
        emit(port, "progress", std::move(j), decimals);
    }
    void on(const std::string& port, const event::Finished& e) {
        emit(port, "finished", {{"answer_hex", e.answerHex}, {"seconds", nullptr}},
             {{"seconds", seconds(e.elapsed)}});
    }
    void on(const std::string& port, const event::Failed& e) {
        const UploadFailure& failure = e.failure;
        Json j = {{"reason", failureReason(failure.kind)},
                  {"page", failure.pagesAcknowledged + 1},
                  {"expected_crc", failure.expectedCrc},
                  {"message", describeFailure(failure)}};
        if (failure.kind == FailureKind::TimeOut) {
            j["answer_bytes_received"] = failure.answerBytesReceived;
            j["answer_bytes_expected"] = failure.answerBytesExpected;
        }
        if (failure.kind == FailureKind::NotStarted) {
            j["start_bytes_taken"] = failure.startBytesTaken;
            j["start_bytes"] = failure.startBytes;
        }
        if (failure.kind == FailureKind::Mismatch) {
            const std::size_t bytes = failure.answerHex.size() / 2;
            j["answer_hex"] = failure.answerHex.substr(0, 2 * kShownBytes);
            j["answer_bytes"] = bytes;
            j["truncated"] = bytes > kShownBytes;
        }
        emit(port, "failed", std::move(j));
    }
    void on(const std::string& port, const event::Ended& e) {
        const FlashResult& r = e.outcome.result;
        const Diagnosis d = diagnose(e.outcome, true);
        Json j = {{"exit_code", static_cast<int>(r.code)},
                  {"outcome", exitCodeInfo(r.code).name},
                  {"verdict", verdictInfo(d.verdict).word}};
        if (r.code != ExitCode::Success) j["message"] = d.message;
        if (!d.hint.empty() && outcomeInfo(d.outcome).hintInJson) j["hint"] = d.hint;
        Decimals decimals;
        for (const auto& [key, value] : d.facts) {
            const std::string name(key);
            j[name] = std::visit([](const auto& v) { return Json(v); }, value);
            // The facts' only fractional numbers are times in seconds.
            if (const auto* time = std::get_if<double>(&value)) decimals[name] = seconds(*time);
        }
        emit(port.empty() ? r.port : port, "result", std::move(j), decimals);
    }
    void on(const std::string& port, const event::Left&) { emit(port, "port_left"); }
    void on(const std::string&, const event::Summary& e) {
        if (!summary_) return;
        const BatchSummary& s = e.summary;
        emit({}, "summary",
             {{"written", s.written},
              {"identified", s.identified},
              {"failed", s.failed},
              {"skipped", s.skipped},
              {"seconds", nullptr},
              {"interrupted", s.interrupted},
              {"hung_up", s.hungUp},
              {"exit_code", static_cast<int>(s.code)},
              {"outcome", exitCodeInfo(s.code).name}},
             {{"seconds", seconds(s.elapsed)}});
    }
    // What a program is not told.
    template <class Other>
    void on(const std::string&, const Other&) {}

    Console& console_;
    const bool summary_;
};

}  // namespace

std::string fixedDecimal(std::int64_t units, int places) {
    std::uint64_t scale = 1;
    for (int i = 0; i < places; ++i)
        scale *= 10;
    const std::uint64_t magnitude =
        units < 0 ? 0 - static_cast<std::uint64_t>(units) : static_cast<std::uint64_t>(units);
    std::string text = units < 0 ? "-" : "";
    text += std::to_string(magnitude / scale);
    if (places <= 0) return text;
    const std::string fraction = std::to_string(magnitude % scale);
    return text + '.' + std::string(static_cast<std::size_t>(places) - fraction.size(), '0') +
           fraction;
}

// Returns the line instead of writing it, so it works without a sink or a writer thread.
std::string jsonPortLine(const PortDescription& port) {
    // Every field in every event; null where the system does not know it.
    const auto known = [](const std::string& text) { return text.empty() ? Json() : Json(text); };
    const Json line = {{"event", "port"},
                       {"name", port.name},
                       {"manufacturer", known(port.manufacturer)},
                       {"product", known(port.product)},
                       {"serial_number", known(port.serialNumber)},
                       {"usb_path", known(port.location)},
                       {"description", known(port.description)},
                       {"stable_names", port.stableNames}};
    // Texts reported by the system may not be valid UTF-8; bad bytes are replaced, as in the sink,
    // so that one odd device cannot make the listing throw.
    return line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::unique_ptr<Sink> jsonSink(Console& console, bool summary) {
    return std::make_unique<JsonSink>(console, summary);
}

}  // namespace qv::flash
