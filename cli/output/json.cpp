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

std::string jsonText(std::string_view cp1251) {
    return cp1251ToUtf8(cp1251);
}

double rounded(double value, double unit) {
    return std::round(value / unit) * unit;
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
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
        std::visit([&](const auto& ev) { on(port, ev); }, e);
    }

  private:
    void emit(const std::string& port, std::string_view name, Json fields = Json::object()) {
        Json line = Json::object();
        line["event"] = name;
        if (!port.empty()) line["port"] = port;
        for (auto& [key, value] : fields.items())
            line[key] = std::move(value);
        console_.write(Console::Stream::Out,
                       line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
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
                  {"percent", rounded(f.percent, 0.1)},
                  {"bytes_per_second", std::lround(f.bytesPerSecond)}};
        j["seconds_left"] = f.secondsLeft ? Json(rounded(*f.secondsLeft, 0.1)) : Json();
        emit(port, "progress", std::move(j));
    }
    void on(const std::string& port, const event::Finished& e) {
        emit(port, "finished",
             {{"answer_hex", e.answerHex}, {"seconds", rounded(seconds(e.elapsed), 0.001)}});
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
        for (const auto& [key, value] : d.facts)
            j[std::string(key)] = std::visit([](const auto& v) { return Json(v); }, value);
        emit(port.empty() ? r.port : port, "result", std::move(j));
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
              {"seconds", rounded(seconds(s.elapsed), 0.001)},
              {"interrupted", s.interrupted},
              {"hung_up", s.hungUp},
              {"exit_code", static_cast<int>(s.code)},
              {"outcome", exitCodeInfo(s.code).name}});
    }
    // What a program is not told.
    template <class Other>
    void on(const std::string&, const Other&) {}

    Console& console_;
    const bool summary_;
};

}  // namespace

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
    return line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::unique_ptr<Sink> jsonSink(Console& console, bool summary) {
    return std::make_unique<JsonSink>(console, summary);
}

}  // namespace qv::flash
