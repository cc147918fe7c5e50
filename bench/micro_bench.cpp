// Micro-benchmarks of the steps the upload runs for every byte and every answer: the CRC step
// (alone, and as the page transfer runs it through the crcEdit text), answer classification and
// the hex form.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/guarded.h"
#include "core/hex.h"
#include "resources/resources.h"
#include "upload/page_transfer.h"

namespace {

std::vector<std::uint8_t> page() {
    const auto image = qv::embeddedImage();
    return {image.begin(), image.begin() + 256};
}

// The table step alone, over one page.
void BM_Crc16StepPage(benchmark::State& state) {
    const auto bytes = page();
    std::uint16_t reg = 0xFFFF;
    for (auto _ : state) {
        for (const auto b : bytes)
            reg = qv::crc16ModbusStep(reg, b);
        benchmark::DoNotOptimize(reg);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 256);
}
BENCHMARK(BM_Crc16StepPage);

// One page of the byte step as the upload runs it: read the byte, hand it to the line, read the
// CRC text back, step, format, store, rebuild both masks. The line drops the bytes.
void BM_SendNextBytePage(benchmark::State& state) {
    qv::Guarded<std::string> crcText("FFFF");
    qv::PageTransfer::Connections line;
    line.send = [](std::string bytes) { benchmark::DoNotOptimize(bytes); };
    line.storeCrc = [&crcText](std::string text) { crcText.set(std::move(text)); };
    line.readCrc = [&crcText] { return crcText.get(); };
    qv::PageTransfer transfer(qv::embeddedImage());
    for (auto _ : state) {
        for (int i = 0; i < 256; ++i)
            transfer.sendNextByte(line);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 256);
}
BENCHMARK(BM_SendNextBytePage);

// Answer classification after a real page: 0 page acknowledgement, 1 final answer, 2 mismatch
// (an extra byte), 3 an empty piece.
void BM_Classify(benchmark::State& state) {
    qv::Guarded<std::string> crcText("FFFF");
    qv::PageTransfer::Connections line;
    line.storeCrc = [&crcText](std::string text) { crcText.set(std::move(text)); };
    line.readCrc = [&crcText] { return crcText.get(); };
    qv::PageTransfer transfer(qv::embeddedImage());
    for (int i = 0; i < 256; ++i)
        transfer.sendNextByte(line);
    const std::uint16_t crc = qv::parseCrcText(crcText.get());
    const std::string ack{static_cast<char>(crc >> 8), static_cast<char>(crc & 0xFF)};
    const std::array<std::string, 4> pieces = {ack, ack + "FZ", ack + "\r", std::string()};
    const auto& piece = pieces[static_cast<std::size_t>(state.range(0))];
    for (auto _ : state)
        benchmark::DoNotOptimize(transfer.classify(piece));
}
BENCHMARK(BM_Classify)->DenseRange(0, 3)->ArgName("piece");

void BM_ToHex(benchmark::State& state) {
    const auto bytes = page();
    const std::string piece(reinterpret_cast<const char*>(bytes.data()),
                            static_cast<std::size_t>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(qv::toHex(piece));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ToHex)->Arg(2)->Arg(4)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
