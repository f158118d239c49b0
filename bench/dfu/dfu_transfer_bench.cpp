// Upload throughput of VAQDFU::transmit against tftp-hpa's own client
// ("tftp -m binary <ip> <port> -c put <file> hello.txt", process start
// included), both sending the same image to the same in.tftpd on loopback
// with 512-byte blocks; the two runs alternate inside each iteration. Also
// the image check of a 16 MiB signed container (file read, two HMACs, MD5).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "core/logging.hpp"
#include "dfu/dfu_crypto.hpp"
#include "plvcore/dfu.hpp"
#include "sim/peers/tftpd_hpa.hpp"

// Passed to posix_spawn so the tftp client starts with this process's environment.
extern char** environ;

using namespace plvcore;
namespace fs = std::filesystem;

namespace {

constexpr const char* kIP = "127.0.42.70";
constexpr const char* kKey = "27182818";

struct Env {
  std::unique_ptr<plvcore::testing::TftpdHpa> server;
  std::shared_ptr<CaptureSink> quiet = makeCaptureSink();  // keeps the log off the console
  // The process id in the name keeps two runs from sharing or deleting each other's images; the
  // destructor removes the folder with everything in it.
  fs::path dir = fs::temp_directory_path() / ("plv_dfu_bench_" + std::to_string(::getpid()));
  std::string tftp;
  // The constructor also sets PLVCORE_DFU_KEY to kKey, overwriting any value. Both benchmarks call
  // env() before building a VAQDFU, so the variable is set by then. If neither path is executable,
  // tftp stays empty and the transfer benchmark skips; if both are, the later one wins.
  Env() {
    fs::create_directories(dir);
    server = std::make_unique<plvcore::testing::TftpdHpa>(kIP);
    for (const char* p : {"/usr/bin/tftp", "/bin/tftp"})
      if (::access(p, X_OK) == 0) tftp = p;
    ::setenv("PLVCORE_DFU_KEY", kKey, 1);
  }
  ~Env() { fs::remove_all(dir); }
};

// A function-local static: one Env per process, built on first use and torn down at exit.
Env& env() {
  static Env e;
  return e;
}

// The file name is the cache key: an existing file is reused as is, without a size check. Seeding
// with n gives the same bytes for the same size, and each char keeps only the low byte of a 64-bit
// draw.
std::string imageFile(std::size_t n, const std::string& name) {
  const fs::path p = env().dir / name;
  if (!fs::exists(p)) {
    std::mt19937_64 g(n);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(g());
    std::ofstream(p, std::ios::binary) << s;
  }
  return p.string();
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The remote name is always hello.txt. Success means the client exited normally with status 0; a
// failed spawn or a death by signal gives false.
bool runTftpClient(const std::string& file) {
  const std::string port = std::to_string(env().server->port());
  std::vector<std::string> args{env().tftp, "-m", "binary", kIP, port, "-c", "put", file, "hello.txt"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

void BM_TransmitVsTftpClient(benchmark::State& state) {
  if (!env().server->ok()) return state.SkipWithError(("in.tftpd: " + env().server->reason()).c_str());
  if (env().tftp.empty()) return state.SkipWithError("tftp (tftp-hpa) client not installed");
  // The argument is in MiB: 1 gives 1,048,576 bytes and 16 gives 16,777,216.
  const std::size_t n = static_cast<std::size_t>(state.range(0)) << 20;
  const std::string file = imageFile(n, "img_" + std::to_string(state.range(0)) + ".bin");
  DfuRuntime rt;
  rt.tftpPort = env().server->port();
  VAQDFU dfu(Dict{{"sn", "SN-BENCH"}, {"address", kIP}, {"dev_type", 3}, {"in_dfu", true}}, nullptr, rt);
  // The image check runs once, untimed, before the loop; transmit then sends what it accepted.
  if (!dfu.checkDFUHeader(file).ok()) return state.SkipWithError("image check failed");
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // Our transfer runs first in each iteration and the tftp client second, against the same
    // server.
    if (!dfu.transmit(false).ok()) return state.SkipWithError("transmit failed");
    const double a = seconds(std::chrono::steady_clock::now() - t0);
    t0 = std::chrono::steady_clock::now();
    if (!runTftpClient(file)) return state.SkipWithError("tftp client failed");
    const double b = seconds(std::chrono::steady_clock::now() - t0);
    ours += a;
    theirs += b;
    // Emptying the capture sink each iteration keeps the captured log from growing across
    // iterations.
    env().quiet->clear();
    // With UseManualTime only the transmit time is the reported time; the client's time appears
    // only in the counters.
    state.SetIterationTime(a);
  }
  // Decimal megabytes over all iterations: 16 MiB times 5 iterations is about 83.9 MB.
  const double mb = static_cast<double>(n) / 1e6 * static_cast<double>(state.iterations());
  state.counters["transmit_MBps"] = mb / ours;
  state.counters["tftp_MBps"] = mb / theirs;
  state.counters["transmit_s"] = ours / static_cast<double>(state.iterations());
  state.counters["tftp_s"] = theirs / static_cast<double>(state.iterations());
  // Throughput ratio: above 1.0 means transmit is faster than tftp-hpa.
  state.counters["ratio"] = theirs / ours;
}
BENCHMARK(BM_TransmitVsTftpClient)->Arg(1)->Arg(16)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CheckContainer16MiB(benchmark::State& state) {
  const std::size_t n = 16u << 20;
  const fs::path p = env().dir / "big.vbin";
  // The container is built once per folder and reused by later runs in the same process.
  if (!fs::exists(p)) {
    std::string image(n, '\0');
    std::mt19937_64 g(1);
    for (auto& c : image) c = static_cast<char>(g());
    const std::string header = R"({"ver": "1.0", "dev_type": 3, "fw_ver": "2.0.0", "dfu_type": 0})";
    // Both HMACs use kKey followed by "003" as their key.
    const std::string key = std::string(kKey) + "003";
    auto span = [](const std::string& s) {
      return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    const auto hh = dfu::hmacSha256(span(key), span(header));
    const auto ih = dfu::hmacSha256(span(key), span(image));
    // Big-endian 32-bit word; each cast keeps only the low byte of the shifted value.
    auto be = [](std::uint32_t v) {
      return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                         static_cast<char>(v)};
    };
    // Four words: header size, image size, the image's offset, then zero. The offset is 16 bytes
    // of words plus two 32-byte HMACs plus the header; this 63-byte header puts the image at byte
    // 143.
    std::string out = be(static_cast<std::uint32_t>(header.size())) + be(static_cast<std::uint32_t>(n)) +
                      be(static_cast<std::uint32_t>(80 + header.size())) + std::string(4, '\0');
    out.append(reinterpret_cast<const char*>(hh.data()), 32);
    out.append(reinterpret_cast<const char*>(ih.data()), 32);
    out += header + image;
    std::ofstream(p, std::ios::binary) << out;
  }
  VAQDFU dfu(Dict{{"sn", "SN-BENCH"}, {"address", kIP}, {"dev_type", 3}, {"in_dfu", true}});
  for (auto _ : state) {
    if (!dfu.checkDFUHeader(p.string()).ok()) return state.SkipWithError("container check failed");
    env().quiet->clear();
  }
  // Only the image bytes count, not the header or the HMACs.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_CheckContainer16MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
