// Side by side in one run, on one machine: extract versus `tar -xzf`, and download with
// verification from the loopback GitHub (nginx, TLS) versus `curl -o` followed by `sha256sum`.
// Each operation runs in a child process of its own, so its peak resident memory is its own.
//
// Usage: installer_bench <package.tar.gz> [runs]
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "installer/archive.h"
#include "installer/extract.h"
#include "installer/fake_github.h"
#include "installer/http.h"

namespace {

namespace fs = std::filesystem;

// Compares the installer's extraction and download with command-line tools for two packages, one
// generated here and one named by the user. main writes the small package and passes each to
// benchPackage, which alternates our run and the tools' run, collects their Samples in a Pair and
// hands that to report. Every timing goes through measure, so a run that fails ends the whole
// benchmark instead of skewing a median. The package's digest and size are taken in the parent,
// outside the timed part.
struct Sample {
  double seconds;
  long peakKiB;
};

// Runs `work` in a child; its time and peak resident memory (wait4 reports the largest of the
// child and of every process it waited for, so a shell command's tar, gzip or curl count).
Sample measure(const std::function<bool()>& work) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  // _exit skips exit handlers and stdio flushing; a plain exit would print again whatever the
  // parent had buffered at the fork.
  if (pid == 0) ::_exit(work() ? 0 : 1);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A child killed by a signal has no exit status, so WIFEXITED must be tested before WEXITSTATUS
  // means anything.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "a run failed\n");
    std::exit(1);
  }
  return {seconds, usage.ru_maxrss};
}

Sample measureCommand(const std::string& command) {
  return measure([command] { return std::system(command.c_str()) == 0; });
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // With an even count this is the upper of the two middle values: 4 samples give index 2, the
  // third smallest.
  return v[v.size() / 2];
}

std::string sha256File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 20);
  // The last, short read sets the fail bit but still leaves bytes, which gcount catches. A 2.5 MiB
  // file gives two full reads, one of 524,288 bytes, then a read of 0 that ends the loop.
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    EVP_DigestUpdate(sha, buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(sha, hash, &n);
  EVP_MD_CTX_free(sha);
  std::string out = "sha256:";
  char two[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", hash[i]);
    out += two;
  }
  return out;
}

struct Pair {
  std::vector<double> ours, theirs;
  long oursPeak = 0, theirsPeak = 0;
};

// Both rates divide the compressed size by the median time, for extraction too. A ratio below 1
// means ours took less time.
void report(const char* what, const Pair& p, double megabytes) {
  const double o = median(p.ours), t = median(p.theirs);
  std::printf("%-34s ours %7.3f s (%6.1f MB/s, peak %6ld KiB)  tools %7.3f s (%6.1f MB/s, peak %6ld KiB)  ratio %.2f\n",
              what, o, megabytes / o, p.oursPeak, t, megabytes / t, p.theirsPeak, o / t);
}

void benchPackage(const std::string& package, int runs, const std::string& label) {
  const auto size = static_cast<std::int64_t>(fs::file_size(package));
  const double mb = static_cast<double>(size) / 1e6;
  const fs::path work = fs::temp_directory_path() / "orvane-installer-bench";
  // A failed run leaves through std::exit and skips the cleanup at the end, so leftovers are
  // cleared here.
  fs::remove_all(work);
  fs::create_directories(work);
  std::printf("\n%s: %s, %.1f MB compressed\n", label.c_str(), package.c_str(), mb);

  Pair extract;
  for (int i = 0; i < runs; ++i) {
    const fs::path ours = work / "ours", gnu = work / "gnu";
    // Both destinations are emptied before the clock starts, so neither side pays for deletion or
    // meets existing files.
    fs::remove_all(ours);
    fs::remove_all(gnu);
    fs::create_directories(ours);
    fs::create_directories(gnu);
    const Sample a = measure([&] {
      return installer::extract(common::Context::Background(), package, ours, "codex").has_value();
    });
    const Sample b = measureCommand("tar -xzf '" + package + "' -C '" + gnu.string() + "'");
    extract.ours.push_back(a.seconds);
    extract.theirs.push_back(b.seconds);
    // Times are reduced to a median, but memory keeps the worst run.
    extract.oursPeak = std::max(extract.oursPeak, a.peakKiB);
    extract.theirsPeak = std::max(extract.theirsPeak, b.peakKiB);
  }
  report("extract vs tar -xzf", extract, mb);

  support::FakeGitHub github;
  if (!github.ready()) {
    std::fprintf(stderr, "nginx did not start: %s\n", github.errors().c_str());
    std::exit(1);
  }
  const std::string path = "/openai/codex/releases/download/bench/package.tar.gz";
  const fs::path served = github.root(support::DownloadHost) + path;
  fs::create_directories(served.parent_path());
  // The link target must be absolute, since a relative one would be resolved from the link's own
  // directory.
  fs::create_symlink(fs::absolute(package), served);
  const installer::asset a{"package.tar.gz", std::string("https://") + support::DownloadHost + path,
                           sha256File(package), size};
  Pair download;
  for (int i = 0; i < runs; ++i) {
    const fs::path ours = work / "ours.tar.gz", theirs = work / "theirs.tar.gz";
    fs::remove(ours);
    fs::remove(theirs);
    const Sample x = measure([&] {
      // The client is built inside the child, so its setup is timed in every run, just as curl
      // starts afresh each time.
      installer::client c;
      return installer::download(common::Context::Background(), c, ours, nullptr, a).has_value();
    });
    // The two commands run one after the other: their times add up, while the peak is that of the
    // larger process.
    const Sample y = measureCommand("curl -s --cacert '" ORVANE_TEST_CERTS "/ca.pem' -o '" + theirs.string() + "' '" +
                                    a.URL + "' && sha256sum '" + theirs.string() + "' >/dev/null");
    download.ours.push_back(x.seconds);
    download.theirs.push_back(y.seconds);
    download.oursPeak = std::max(download.oursPeak, x.peakKiB);
    download.theirsPeak = std::max(download.theirsPeak, y.peakKiB);
  }
  report("download+verify vs curl+sha256sum", download, mb);
  fs::remove_all(work);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <package.tar.gz> [runs]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  utsname machine{};
  ::uname(&machine);
  const std::time_t now = std::time(nullptr);
  std::printf("installer benchmark, %s %s, %ld cores, %s", machine.sysname, machine.machine,
              ::sysconf(_SC_NPROCESSORS_ONLN), std::asctime(std::gmtime(&now)));
  std::printf("medians of %d runs; peak = largest resident set of one process; a child that does nothing peaks at %ld KiB\n",
              runs, measure([] { return true; }).peakKiB);

  // A package a tenth the size, to show that memory does not grow with the package.
  const std::string small = (fs::temp_directory_path() / "orvane-bench-small.tar.gz").string();
  {
    // The enclosing block ends the writer's lifetime before benchPackage opens the file.
    support::tarWriter w(small);
    w.dir("bin/");
    w.header("bin/codex", '0', 30'000'000);
    std::string noise(1 << 20, '\0');
    std::uint32_t x = 2463534242u;
    // A xorshift generator supplies bytes that barely compress. Repeating the block does not help
    // gzip, whose window of 32 KiB cannot reach back 1 MiB.
    for (char& c : noise) x ^= x << 13, x ^= x >> 17, x ^= x << 5, c = static_cast<char>(x);
    for (int i = 0; i < 28; ++i) w.bytes(noise);
    // The content must fill the 30,000,000 bytes the header declares: 28 blocks make 29,360,128,
    // leaving 639,872 zeros.
    w.zeros(30'000'000 - 28 * (1 << 20)).pad().end();
  }
  benchPackage(small, runs, "small package");
  benchPackage(argv[1], runs, "realistic package");
  fs::remove(small);
  return 0;
}
