// Replays, through the fuzz targets' own drivers, the committed corpus (fuzz/corpus/<target>/),
// every input that once made a target fail (fuzz/regressions/<target>/) and every seed input. Each
// replay must end with all the driver's checks holding: for the decoders, nothing written outside
// the target or the rectangle, nothing read past the input, and the pass from memory and the pass
// in pieces at the scalar level agreeing; for the whole client, the connection ended (within the
// time limit over a socket), the status and error text say so, and the framebuffer, dirty
// rectangle and clipboard describe memory the handle owns. Under the sanitizer builds the same
// replays also catch memory errors and races. The drivers' own waits are checked here too, as
// libFuzzer's timers interrupt them.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cursor_run.h"
#include "clipboard_runs.h"
#include "decoder_runs.h"
#include "fuzz_sessions.h"
#include "loopback_pipe.h"
#include "seed_inputs.h"
#include "signal_storm.h"
#include "vencrypt_runs.h"

#if defined(__SANITIZE_ADDRESS__)
// As in the fuzz targets: allocations above 64 MiB fail, so huge desktops take the
// out-of-memory paths the same way in both.
extern "C" const char *__asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=64";
}
#endif

namespace {

using Runner = std::string (*)(const uint8_t *, size_t);

const std::map<std::string, Runner> &runners() {
    static const std::map<std::string, Runner> r = {
        {"raw", vfuzz::run_raw},
        {"copyrect", vfuzz::run_copyrect},
        {"rre", vfuzz::run_rre},
        {"hextile", vfuzz::run_hextile},
        {"zrle", vfuzz::run_zrle},
        {"zrle_rects", vfuzz::run_zrle_rects},
        {"tight", vfuzz::run_tight},
        {"tight_rects", vfuzz::run_tight_rects},
        {"client_stream", vfuzz::run_client_stream},
        {"handshake", vfuzz::run_handshake},
        {"server_messages", vfuzz::run_server_messages},
        {"client_extensions", vfuzz::run_client_extensions},
        {"cursor", vfuzz::run_cursor},
        {"vencrypt", vfuzz::run_vencrypt},
        {"extended_clipboard", vfuzz::run_extended_clipboard},
    };
    return r;
}

std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.' && e->d_type == DT_REG) names.push_back(e->d_name);
        closedir(d);
    }
    return names;
}

// Replays every file of fuzz/<kind>/<target>/; the count replayed for each target.
std::map<std::string, int> replay(const std::string &kind) {
    std::map<std::string, int> replayed;
    for (const auto &[target, run] : runners()) {
        const std::string dir = std::string(VNCDRIVE_FUZZ_DIR) + "/" + kind + "/" + target;
        for (const std::string &name : files_in(dir)) {
            std::ifstream in(dir + "/" + name, std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
            EXPECT_EQ(run(bytes.data(), bytes.size()), "") << kind << "/" << target << "/" << name;
            ++replayed[target];
        }
    }
    return replayed;
}

// The corpus covers every target; fuzz/regressions/ is empty until a target finds a fault, and
// each such input then stays there for good.
TEST(FuzzRegressions, CorpusAndStoredInputsReplayWithEveryCheckHolding) {
    const auto corpus = replay("corpus");
    for (const auto &[target, run] : runners()) EXPECT_GT(corpus.count(target), 0u) << target;
    replay("regressions");
}

TEST(FuzzRegressions, SeedInputsReplayWithEveryCheckHolding) {
    const auto seeds = vfuzz::seed_inputs();
    std::map<std::string, int> per_target;
    for (const auto &seed : seeds) {
        auto run = runners().find(seed.target);
        ASSERT_NE(run, runners().end()) << seed.target;
        EXPECT_EQ(run->second(seed.bytes.data(), seed.bytes.size()), "")
            << seed.target << "/" << seed.name;
        ++per_target[seed.target];
    }
    for (const auto &[target, run] : runners()) EXPECT_GT(per_target[target], 0) << target;
}

TEST(FuzzRegressions, DriverWaitKeepsItsBoundUnderSignals) {
    InterruptingSignal handler;
    std::atomic<int> fd{-2};
    std::atomic<long long> elapsed{0};
    std::thread waiter([&] {
        const auto t0 = std::chrono::steady_clock::now();
        fd = vfuzz::accept_one(vfuzz::shared_listener(), 300);  // nobody connects
        elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - t0)
                      .count();
    });
    {
        // Ends after 5 s at the latest, so a wait that restarts its time-out on each signal
        // fails the bound below instead of hanging.
        SignalStorm storm(waiter.native_handle(), std::chrono::milliseconds(5000));
        waiter.join();
    }
    EXPECT_EQ(fd, -1);
    EXPECT_GE(elapsed, 250);
    EXPECT_LT(elapsed, 3000);
}

}  // namespace
