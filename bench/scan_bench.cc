// The scan at a real database's size, and against its floor. Every figure is a ratio of two of
// the operations below, timed in turn by the benchmark Ratio/<numerator>:<denominator>.
//
//   Scan/<package>/<records>   one scanPackage of a generated package (0.2, 3 or 18 MB) against a
//                              generated database; flat across 1k, 100k and 1M records means the
//                              index works.
//   Floor/<package>            what any scan of the package must do: open the archive, inflate
//                              every DEX image with libdeflate, list and sort its class names
//                              (written here, not with the package reader).
//   Initialize/<records>       Scanner::initialize, against ReadDecipher/<records>: reading the
//                              file and deciphering its body, the part no index can avoid; each
//                              in a fresh process, as an app or the tool loads its database.
//   Create/<records>           the update path that `amscan db create` takes, against Initialize.
//   Warm/<records>             Scanner::initialize mapping the index cache the load before wrote,
//                              against Initialize (no cache); Digest/<records> the SHA-256 of the
//                              file that binds the cache, against ReadDecipher.
//   ToolStart/<cold|warm>      `amscan scan` of the 0.2 MB package against 1k records without and
//                              with the index cache; ToolExec `amscan --version`.
//   Jobs/<n>                   `amscan scan --jobs n` over 200 packages of 0.5 MB (1k records).
//   Jobs3MB/<n>                the same over 200 packages of 3 MB (20 generated ones, each under
//                              ten names), where the work per package outweighs the tool's own
//                              start and database load.
//   Ceiling/<n>, Ceiling3MB/<n>  what the machine gives n threads, in this process: 200 inflations
//                              of the set's first DEX image, from memory into a buffer each thread
//                              keeps, shared out as the tool shares out packages. No process, file
//                              or page fault is timed, so Ceiling/1 over Ceiling/8 is the most any
//                              `--jobs 8` can gain here: on a shared machine it is often below 8.
//   Scan/18MB/certificates     against 100k certificate rules only: no DEX image is read.
//   Measured/0.2MB/<mix>/<records>  the scan of `rules coverage`: every match explained and each
//                              candidate's rules timed by kind, against Scan of the same mix.
//   Scan/18MB-signed/1k        the 18 MB package signed as a release is (v1, v2, v3), every
//                              signature verified, against Scan/18MB-signed/1k/signer-given, the
//                              same scan with the signer given in the request, which reads no
//                              signature at all: what verifying the signers costs a scan. The
//                              same for the 0.2 MB package, where that cost weighs most.
//   Scan/<package>/<mix>/<records>  the same against a mix where kCommonShare percent of the
//                              records key on a part of the 0.2 MB package (which the 18 MB one
//                              shares) beside one it lacks: a version range of its name, its
//                              signer, an entry name with another file's size and CRC, a class
//                              prefix, a class suffix, a DEX string. Only 1k and the top count.
// Then every *.apk in $AMSCAN_BENCH_APKS against its floor, and the peak resident size of a
// process that initialises each database, all from this one run.
// The 1M-record cases take about a minute to set up; AMSCAN_BENCH_SKIP_1M=1 leaves them out.
// --write-fixtures=DIR copies the packages and databases to DIR, to profile the tool on them.
#include "apk/apk_file.h"
#include "apk/dex_file.h"
#include "apk/zip_reader.h"
#include "crypto/block_cipher.h"
#include "database/malware_update.h"
#include "database/passphrase.h"
#include "engine/index_cache.h"
#include "engine/scanner.h"
#include "tools/fixtures/test_files.h"

#include "bench/child_run.h"
#include "bench/rule_generator.h"
#include "benchmark/benchmark.h"
#include <fcntl.h>
#include <libdeflate.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kiln::bench {
namespace {

struct PackageShape {
  const char* label;
  size_t bytes;
};
constexpr PackageShape kPackages[] = {
    {"0.2MB", 200 * 1000}, {"3MB", 3 * 1000 * 1000}, {"18MB", 18 * 1000 * 1000}};
constexpr size_t kJobsPackages = 200;

bool skipMillion() {
  const char* v = std::getenv("AMSCAN_BENCH_SKIP_1M");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

std::vector<size_t> recordCounts() {
  std::vector<size_t> counts = {1000, 100000};
  if (!skipMillion()) counts.push_back(1000000);
  return counts;
}

std::string countLabel(size_t records) {
  return records >= 1000000 ? std::to_string(records / 1000000) + "M"
                            : std::to_string(records / 1000) + "k";
}

fixtures::TempDir& scratch() {
  static fixtures::TempDir dir;
  return dir;
}

const std::vector<VirusInfo>& infosOf(size_t records) {
  static std::map<size_t, std::vector<VirusInfo>> cache;
  auto& infos = cache[records];
  if (infos.empty()) infos = generateVirusInfos(records, 7);
  return infos;
}

const std::string& databaseOf(size_t records) {
  static std::map<size_t, std::string> cache;
  std::string& path = cache[records];
  if (path.empty()) {
    path = scratch().file("amf-" + countLabel(records) + ".db");
    VirusServerInfo server;
    server.dataVersion = 1;
    if (updateDatabaseFile(path, server, infosOf(records), defaultPassphrase()) != kDbOk) {
      std::cerr << "cannot write " << path << "\n";
      std::exit(1);
    }
  }
  return path;
}

// ---- The mixes keyed on what the package has.

struct Mix {
  const char* label;
  CommonPart part;
};
constexpr Mix kMixes[] = {
    {"version", CommonPart::kVersionRange}, {"signer", CommonPart::kSigner},
    {"zip", CommonPart::kZipEntry},         {"prefix", CommonPart::kClassPrefix},
    {"suffix", CommonPart::kClassSuffix},   {"constant", CommonPart::kConstant}};
constexpr int32_t kRequestVersion = 50000;
const char* const kRequestName = "com.example.bench";
// The generated packages carry no signature the reader accepts, so the mixes' scans give their
// signer in the request, as the platform gives it to an app.
const char* const kRequestSigner = "5D41402ABC4B2A76B9719D911017C592";

const std::string& packageOf(const PackageShape& shape);

// The facts of the 0.2 MB package that the 18 MB one shares: the same seed gives both the same
// first classes.
const PackageFacts& commonFacts() {
  static PackageFacts facts;
  if (!facts.packageName.empty()) return facts;
  ApkFile small{ApkOptions()}, large{ApkOptions()};
  std::vector<std::string> names, strings;
  const int codes[] = {small.open(packageOf(kPackages[0])),
                       large.open(packageOf(kPackages[2])),
                       small.loadClassesDex(),
                       large.loadClassesDex(),
                       small.classNames(names),
                       small.stringConstants(strings)};
  if (names.empty() ||
      std::any_of(std::begin(codes), std::end(codes), [](int code) { return code != kApkOk; })) {
    std::cerr << "cannot read the generated packages\n";
    std::exit(1);
  }
  const std::string& first = names.front();
  facts.classPrefix = first.substr(0, first.find('.', 4) + 1);  // net.<vendor>.
  facts.classSuffix = first.substr(first.rfind('.'));
  for (const std::string& s : strings) {
    if (s.size() > 6 && large.containsStringConstant(s)) {
      facts.constant = s;
      break;
    }
  }
  facts.entryNames = {"AndroidManifest.xml", "classes.dex", "META-INF/CERT.RSA"};
  facts.versionCode = kRequestVersion;
  facts.packageName = kRequestName;
  facts.signer = kRequestSigner;
  return facts;
}

std::string mixDatabase(const Mix& mix, size_t records) {
  const std::string path =
      scratch().file(std::string("amf-") + mix.label + "-" + countLabel(records) + ".db");
  if (std::filesystem::exists(path)) return path;
  VirusServerInfo server;
  server.dataVersion = 1;
  if (updateDatabaseFile(path, server, generateCommonPartInfos(records, 7, mix.part, commonFacts()),
                         defaultPassphrase()) != kDbOk) {
    std::cerr << "cannot write " << path << "\n";
    std::exit(1);
  }
  return path;
}

// The scanners of one mix at a time: the ratios of a mix are timed one after another, and a
// million-record index of each mix at once would not fit beside the others'.
const Scanner& mixScanner(const Mix& mix, size_t records) {
  static std::string held;
  static std::map<size_t, std::unique_ptr<Scanner>> cache;
  if (held != mix.label) {
    cache.clear();
    held = mix.label;
  }
  auto& scanner = cache[records];
  if (!scanner) {
    scanner = std::make_unique<Scanner>(mixDatabase(mix, records), ScanOptions());
    if (!scanner->initialize().ok()) std::exit(1);
  }
  return *scanner;
}

const Scanner& certificateScanner() {
  static std::unique_ptr<Scanner> scanner;
  if (!scanner) {
    const std::string path = scratch().file("amf-certificates.db");
    VirusServerInfo server;
    server.dataVersion = 1;
    if (updateDatabaseFile(path, server, generateVirusInfos(100000, 9, true),
                           defaultPassphrase()) != kDbOk) {
      std::exit(1);
    }
    scanner = std::make_unique<Scanner>(path, ScanOptions());
    if (!scanner->initialize().ok()) std::exit(1);
  }
  return *scanner;
}

const Scanner& scannerOf(size_t records) {
  static std::map<size_t, std::unique_ptr<Scanner>> cache;
  auto& scanner = cache[records];
  if (!scanner) {
    scanner = std::make_unique<Scanner>(databaseOf(records), ScanOptions());
    if (!scanner->initialize().ok()) std::exit(1);
  }
  return *scanner;
}

const std::string& packageOf(const PackageShape& shape) {
  static std::map<std::string, std::string> cache;
  std::string& path = cache[shape.label];
  if (path.empty()) {
    path = scratch().file(std::string("package-") + shape.label + ".apk");
    if (!generatePackage(path, shape.bytes, 11)) std::exit(1);
  }
  return path;
}

// The package of `shape` signed v1, v2 and v3 with signatures the scanner verifies.
const std::string& signedPackage(const PackageShape& shape) {
  static std::map<std::string, std::string> cache;
  std::string& path = cache[shape.label];
  if (path.empty()) {
    path = scratch().file(std::string("package-") + shape.label + "-signed.apk");
    if (!generatePackage(path, shape.bytes, 11, true)) std::exit(1);
  }
  return path;
}

// ---- The floor: inflate every DEX image, list and sort its class names.

class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size > 0) {
      size_ = static_cast<size_t>(st.st_size);
      void* at = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
      if (at != MAP_FAILED) data_ = static_cast<const uint8_t*>(at);
    }
    if (fd >= 0) ::close(fd);
  }
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// The inflater the package reader uses for an entry of a known size.
bool inflateRaw(const uint8_t* in, size_t inLength, uint8_t* out, size_t outLength) {
  thread_local libdeflate_decompressor* const decompressor = libdeflate_alloc_decompressor();
  size_t produced = 0;
  return decompressor != nullptr &&
         libdeflate_deflate_decompress(decompressor, in, inLength, out, outLength, &produced) ==
             LIBDEFLATE_SUCCESS &&
         produced == outLength;
}

// The number of class names; 0 on any failure.
size_t floorOf(const std::string& path) {
  const MappedFile file(path);
  ZipReader zip;
  if (file.data() == nullptr || zip.open(path.c_str()) != kZipOk) return 0;
  size_t total = 0;
  for (int n = 1;; ++n) {
    const std::string name = n == 1 ? "classes.dex" : "classes" + std::to_string(n) + ".dex";
    const ZipEntryHandle handle = zip.findEntry(name);
    if (handle == kNoZipEntry) break;
    uint16_t method = 0;
    uint32_t size = 0, compressed = 0, offset = 0;
    if (!zip.getEntryInfo(handle, &method, &size, &compressed, &offset, nullptr)) return 0;
    std::vector<uint8_t> image(size);
    if (method == 0) {
      std::memcpy(image.data(), file.data() + offset, size);
    } else if (!inflateRaw(file.data() + offset, compressed, image.data(), size)) {
      return 0;
    }
    DexFile dex;
    if (dex.parse(image, kDexLaterVersions) != kDexOk) return 0;
    std::vector<std::string> names;
    names.reserve(dex.classCount());
    for (uint32_t i = 0; i < dex.classCount(); ++i) {
      std::string_view d = dex.classDescriptor(i);
      if (d.size() >= 2) d = d.substr(1, d.size() - 2);
      std::string dotted(d);
      std::replace(dotted.begin(), dotted.end(), '/', '.');
      names.push_back(std::move(dotted));
    }
    std::sort(names.begin(), names.end());
    total += names.size();
  }
  return total;
}

// ---- What is timed. Each operation runs once and gives the seconds it took, or a negative
// number when it failed. What it needs (a scanner, a database, a package) is made on its first
// call, which a pair makes before it times anything.

using Clock = std::chrono::steady_clock;
using Operation = std::function<double()>;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double timeScan(const Scanner& scanner, const std::string& path, const std::string& signer = "") {
  ApkKey request;
  request.packageName = kRequestName;
  request.certMd5 = signer;
  request.versionCode = kRequestVersion;
  request.apkPath = path;
  AvScanResult result;
  const Clock::time_point start = Clock::now();
  scanner.scanPackage(request, result);
  const double seconds = secondsSince(start);
  benchmark::DoNotOptimize(result.virusId);
  return seconds;
}

// The scan `rules coverage` makes: every match explained, each candidate's rules timed by kind.
double timeMeasuredScan(const Scanner& scanner, const std::string& path,
                        const std::string& signer) {
  ApkKey request;
  request.packageName = kRequestName;
  request.certMd5 = signer;
  request.versionCode = kRequestVersion;
  request.apkPath = path;
  AvScanResult result;
  ScanExplanation explanation;
  explanation.measureKinds = true;
  const Clock::time_point start = Clock::now();
  scanner.scanPackage(request, result, nullptr, &explanation);
  const double seconds = secondsSince(start);
  benchmark::DoNotOptimize(explanation.kindCosts[0].tested);
  return seconds;
}

double timeFloor(const std::string& path) {
  const Clock::time_point start = Clock::now();
  const size_t names = floorOf(path);
  benchmark::DoNotOptimize(names);
  return names == 0 ? -1 : secondsSince(start);
}

// Where the warm starts keep their index caches: beside the databases, which a child process
// is handed by path.
std::string cacheDirectory(const std::string& database) {
  return std::filesystem::path(database).parent_path().string() + "/index-cache";
}

ScanOptions optionsFor(bool cached, const std::string& database) {
  ScanOptions options;
  if (cached) options.indexCacheDirectory = cacheDirectory(database);
  return options;
}

// The scanner is freed after the clock stops. With `cached`, through the index cache.
double timeInitialize(const std::string& path, bool cached = false) {
  const Clock::time_point start = Clock::now();
  auto scanner = std::make_unique<Scanner>(path, optionsFor(cached, path));
  const bool loaded = scanner->initialize().ok() && scanner->fromIndexCache() == cached;
  const double seconds = secondsSince(start);
  return loaded ? seconds : -1;
}

// What binding a cache to its database costs: the SHA-256 of the file's bytes.
double timeDigest(const std::string& path) {
  const Clock::time_point start = Clock::now();
  DatabaseFileState state;
  Sha256Digest digest{};
  const bool read = digestDatabaseFile(path, state, digest);
  return read ? secondsSince(start) : -1;
}

double timeReadDecipher(const std::string& path) {
  const std::string pass(defaultPassphrase());
  const Clock::time_point start = Clock::now();
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string plain = decipherString(std::string_view(bytes).substr(28), pass);
  benchmark::DoNotOptimize(plain.data());
  return plain.empty() ? -1 : secondsSince(start);
}

// An app or the tool loads its database once, into a young heap. This process holds several
// indexes at once, and loading beside them measured up to half as slow again, so a database is
// loaded (and, for the other side of the ratio, read and deciphered) in a fresh process of this
// program, which times itself: `--time=initialize:PATH` or `--time=read-decipher:PATH`.
int timedChild(std::string_view argument) {
  const size_t colon = argument.find(':');
  const std::string what(argument.substr(0, colon));
  const std::string path(colon == std::string_view::npos ? "" : argument.substr(colon + 1));
  const double seconds = what == "initialize" ? timeInitialize(path)
                         : what == "warm"     ? timeInitialize(path, true)
                         : what == "digest"   ? timeDigest(path)
                                              : timeReadDecipher(path);
  std::printf("%.9f\n", seconds);
  std::fflush(stdout);
  _exit(0);  // the index is not freed: the process ends
}

double timeInFreshProcess(const std::string& what, const std::string& path) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = "'" + self + "' --time=" + what + ":'" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  double seconds = -1;
  if (std::fscanf(pipe, "%lf", &seconds) != 1) seconds = -1;
  pclose(pipe);
  return seconds;
}

double timeCreate(size_t records) {
  const std::vector<VirusInfo>& infos = infosOf(records);
  const std::string path = scratch().file("created.db");
  VirusServerInfo server;
  server.dataVersion = 1;
  std::remove(path.c_str());
  const Clock::time_point start = Clock::now();
  const bool created = updateDatabaseFile(path, server, infos, defaultPassphrase()) == kDbOk;
  return created ? secondsSince(start) : -1;
}

// The folder of kJobsPackages packages of `bytes` each, `distinct` of them generated and each
// of those under kJobsPackages / distinct names (hard links: the tool scans every path).
std::string makeJobsDirectory(const std::string& name, size_t bytes, size_t distinct) {
  const std::string dir = scratch().file(name);
  std::filesystem::create_directory(dir);
  for (size_t i = 0; i < kJobsPackages; ++i) {
    const std::string path = dir + "/p" + std::to_string(i) + ".apk";
    const std::string first = dir + "/p" + std::to_string(i % distinct) + ".apk";
    if (i < distinct) {
      if (!generatePackage(path, bytes, static_cast<uint32_t>(100 + i))) std::exit(1);
    } else if (::link(first.c_str(), path.c_str()) != 0) {
      std::exit(1);
    }
  }
  return dir;
}

const std::string& jobsDirectory() {
  static const std::string dir = makeJobsDirectory("jobs", 500 * 1000, kJobsPackages);
  return dir;
}

const std::string& largeJobsDirectory() {
  static const std::string dir = makeJobsDirectory("jobs3MB", 3 * 1000 * 1000, 20);
  return dir;
}

// The two sets of packages `--jobs` is timed over.
struct JobsSet {
  const char* name;     // of its operations: <name>/<jobs>
  const char* ceiling;  // of the machine's ceiling for its work: <ceiling>/<threads>
  const char* sizes;    // of its packages, for the ratios
  const std::string& (*directory)();
  int pairs;  // timed for each ratio: a pair of the 3 MB set takes a second and a half
};
constexpr JobsSet kJobsSets[] = {{"Jobs", "Ceiling", "0.5 MB", jobsDirectory, 9},
                                 {"Jobs3MB", "Ceiling3MB", "3 MB", largeJobsDirectory, 5}};

// The compressed first DEX image of a set's first package and its inflated size.
struct DexStream {
  std::vector<uint8_t> compressed;
  size_t size = 0;
};

DexStream firstDexOf(const std::string& dir) {
  const std::string path = dir + "/p0.apk";
  const MappedFile file(path);
  ZipReader zip;
  DexStream dex;
  uint16_t method = 0;
  uint32_t size = 0, compressed = 0, offset = 0;
  if (file.data() == nullptr || zip.open(path.c_str()) != kZipOk ||
      !zip.getEntryInfo(zip.findEntry("classes.dex"), &method, &size, &compressed, &offset,
                        nullptr) ||
      method == 0) {
    std::exit(1);
  }
  dex.compressed.assign(file.data() + offset, file.data() + offset + compressed);
  dex.size = size;
  return dex;
}

// `threads` threads share out kJobsPackages inflations of the set's first DEX image.
double timeCeiling(int threads, const std::string& dir) {
  static std::map<std::string, DexStream> cache;
  auto it = cache.find(dir);
  if (it == cache.end()) it = cache.emplace(dir, firstDexOf(dir)).first;
  const DexStream& dex = it->second;
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      std::vector<uint8_t> image(dex.size);
      while (next++ < kJobsPackages) {
        if (!inflateRaw(dex.compressed.data(), dex.compressed.size(), image.data(), dex.size))
          failed = true;
      }
    });
  }
  for (std::thread& thread : pool) thread.join();
  return failed ? -1 : secondsSince(start);
}

// Started with posix_spawn, not fork: forking this process, which holds the 1M-record index,
// copies its page tables, and that copy would be timed as if it were the tool's.
int runTool(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t child = 0;
  const int rc = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double timeJobs(int jobs, const std::string& dir) {
  const std::string& db = databaseOf(1000);
  const Clock::time_point start = Clock::now();
  const int rc = runTool({AMSCAN_TOOL, "scan", "--db", db, "--index-cache", cacheDirectory(db),
                          "-q", "--jobs", std::to_string(jobs), dir});
  return rc == 0 || rc == 1 ? secondsSince(start) : -1;
}

// What the tool's start costs each package it is run for: `amscan --version` (exec and parse
// the options), and one scan of the 0.2 MB package against 1k records, loaded without a cache or
// mapped from it.
double timeToolRun(const std::vector<std::string>& args) {
  const Clock::time_point start = Clock::now();
  const int rc = runTool(args);
  return rc == 0 || rc == 1 ? secondsSince(start) : -1;
}

double timeToolStart(bool warm) {
  const std::string& db = databaseOf(1000);
  const std::string& package = packageOf(kPackages[0]);
  if (!warm) return timeToolRun({AMSCAN_TOOL, "scan", "--db", db, "--no-index-cache", package});
  return timeToolRun({AMSCAN_TOOL, "scan", "--db", db, "--index-cache", cacheDirectory(db),
                      package});
}

// For profiling the tool by hand: the generated packages and databases (not the 1M one), copied
// to `dir`.
int writeFixtures(const std::string& dir) {
  std::error_code error;
  std::filesystem::copy(jobsDirectory(), dir + "/packages",
                        std::filesystem::copy_options::recursive, error);
  for (const PackageShape& shape : kPackages) {
    if (!error)
      std::filesystem::copy_file(packageOf(shape), dir + "/" + shape.label + ".apk", error);
  }
  for (const size_t records : recordCounts()) {
    if (!error) {
      std::filesystem::copy_file(databaseOf(records), dir + "/amf-" + countLabel(records) + ".db",
                                 error);
    }
  }
  if (error) std::cerr << dir << ": " << error.message() << "\n";
  return error ? 1 : 0;
}

// ---- Peak memory, measured in a fresh process per database.

long peakKilobytes() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The Private_Clean and Private_Dirty kilobytes of /proc/self/smaps_rollup.
std::pair<long, long> privateKilobytes() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string line;
  long clean = 0, dirty = 0;
  while (std::getline(in, line)) {
    if (line.rfind("Private_Clean:", 0) == 0) clean = std::atol(line.c_str() + 14);
    if (line.rfind("Private_Dirty:", 0) == 0) dirty = std::atol(line.c_str() + 14);
  }
  return {clean, dirty};
}

// `argument` "warm:PATH" loads through the index cache (written by a load before), "PATH"
// without one; then `package` is scanned. Prints the peak before the load and after the scan,
// and the growth of the private memory by the load.
int peakChild(const char* argument, const char* package) {
  const std::string_view text = argument;
  const bool warm = text.rfind("warm:", 0) == 0;
  const std::string path(warm ? text.substr(5) : text);
  const long before = peakKilobytes();
  const auto [cleanBefore, dirtyBefore] = privateKilobytes();
  Scanner scanner(path, optionsFor(warm, path));
  if (!scanner.initialize().ok() || scanner.fromIndexCache() != warm) return 1;
  const auto [clean, dirty] = privateKilobytes();
  (void)timeScan(scanner, package);
  std::printf("%ld %ld %ld %ld\n", before, peakKilobytes(), clean - cleanBefore,
              dirty - dirtyBefore);
  std::fflush(stdout);
  _exit(0);  // the index is not freed: the process ends
}

struct Peak {
  double megabytes = 0;  // the growth of the peak resident size over the process before loading
  double fileMegabytes = 0;
  double privateClean = 0;  // growth of Private_Clean and Private_Dirty by the load, MB
  double privateDirty = 0;
};

Peak measurePeak(const std::string& self, const std::string& db, bool warm = false) {
  Peak peak;
  const std::string command = "'" + self + "' --peak=" + (warm ? "warm:" : "") + "'" + db +
                              "' '" + packageOf(kPackages[0]) + "'";
  FILE* pipe = popen(command.c_str(), "r");
  long before = 0, after = 0, clean = 0, dirty = 0;
  if (pipe != nullptr) {
    if (std::fscanf(pipe, "%ld %ld %ld %ld", &before, &after, &clean, &dirty) != 4) {
      after = before = clean = dirty = 0;
    }
    pclose(pipe);
  }
  peak.megabytes = megabytesOfKiB(after - before);
  peak.privateClean = megabytesOfKiB(clean);
  peak.privateDirty = megabytesOfKiB(dirty);
  peak.fileMegabytes = static_cast<double>(std::filesystem::file_size(db)) / 1e6;
  return peak;
}

// ---- Ratios, each measured in pairs.
//
// The machine's speed drifts by a quarter within seconds, so the two sides of a ratio are timed
// one right after the other, in turn (A B, B A, A B, ...), and the figure is the median of the
// pairs' ratios, with the lowest and highest beside it.

struct RatioFigure {
  std::string what;       // as printed
  std::string numerator;  // operation names
  std::string denominator;
  std::string goal;
  int pairs = 0;  // 0: as many as a second takes
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t half = values.size() / 2;
  return values.size() % 2 == 1 ? values[half] : (values[half - 1] + values[half]) / 2;
}

void pairOnce(benchmark::State& state, const Operation& numerator, const Operation& denominator) {
  if (numerator() < 0 || denominator() < 0) state.SkipWithError("the operation failed");
  std::vector<double> ratios, ns, ds;
  bool numeratorFirst = true;
  for (auto _ : state) {
    double n = 0, d = 0;
    if (numeratorFirst) {
      n = numerator();
      d = denominator();
    } else {
      d = denominator();
      n = numerator();
    }
    numeratorFirst = !numeratorFirst;
    if (n < 0 || d <= 0) {
      state.SkipWithError("the operation failed");
      break;
    }
    ratios.push_back(n / d);
    ns.push_back(n);
    ds.push_back(d);
  }
  if (ratios.empty()) return;
  state.counters["ratio"] = median(ratios);
  state.counters["lowest"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["highest"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["numerator_ms"] = median(ns) * 1e3;
  state.counters["denominator_ms"] = median(ds) * 1e3;
}

std::string pairName(const RatioFigure& figure) {
  return "Ratio/" + figure.numerator + ":" + figure.denominator;
}

// The counters of each pair benchmark that ran, by its name.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type == Run::RT_Aggregate) continue;
      std::map<std::string, double>& kept = counters_[run.run_name.function_name];
      for (const auto& [name, counter] : run.counters) kept[name] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The counter `name` of benchmark `benchmark`, 0 when it did not run.
  double counter(const std::string& benchmark, const std::string& name) const {
    const auto it = counters_.find(benchmark);
    if (it == counters_.end()) return 0;
    const auto value = it->second.find(name);
    return value == it->second.end() ? 0 : value->second;
  }

 private:
  std::map<std::string, std::map<std::string, double>> counters_;
};

std::map<std::string, Operation> operations(const std::vector<std::string>& apks) {
  std::map<std::string, Operation> ops;
  for (const PackageShape& shape : kPackages) {
    const std::string p = shape.label;
    ops["Floor/" + p] = [&shape] { return timeFloor(packageOf(shape)); };
    for (const size_t records : recordCounts()) {
      ops["Scan/" + p + "/" + countLabel(records)] = [&shape, records] {
        return timeScan(scannerOf(records), packageOf(shape));
      };
    }
  }
  for (const Mix& mix : kMixes) {
    for (const PackageShape* shape : {&kPackages[0], &kPackages[2]}) {
      for (const size_t records : {recordCounts().front(), recordCounts().back()}) {
        ops["Scan/" + std::string(shape->label) + "/" + mix.label + "/" + countLabel(records)] =
            [&mix, shape, records] {
              return timeScan(mixScanner(mix, records), packageOf(*shape), kRequestSigner);
            };
      }
    }
  }
  for (const Mix& mix : kMixes) {
    const size_t records = recordCounts().back();
    ops["Measured/0.2MB/" + std::string(mix.label) + "/" + countLabel(records)] = [&mix, records] {
      return timeMeasuredScan(mixScanner(mix, records), packageOf(kPackages[0]), kRequestSigner);
    };
  }
  ops["Scan/18MB/certificates"] = [] {
    return timeScan(certificateScanner(), packageOf(kPackages[2]));
  };
  for (const PackageShape* shape : {&kPackages[0], &kPackages[2]}) {
    const std::string scan = "Scan/" + std::string(shape->label) + "-signed/1k";
    ops[scan] = [shape] { return timeScan(scannerOf(1000), signedPackage(*shape)); };
    ops[scan + "/signer-given"] = [shape] {
      return timeScan(scannerOf(1000), signedPackage(*shape), kRequestSigner);
    };
  }
  for (const std::string& apk : apks) {
    const std::string base = std::filesystem::path(apk).filename().string();
    ops["Floor/apk/" + base] = [apk] { return timeFloor(apk); };
    ops["Scan/apk/" + base + "/100k"] = [apk] { return timeScan(scannerOf(100000), apk); };
  }
  for (const size_t records : recordCounts()) {
    const std::string label = countLabel(records);
    ops["ReadDecipher/" + label] = [records] {
      return timeInFreshProcess("read-decipher", databaseOf(records));
    };
    ops["Initialize/" + label] = [records] {
      return timeInFreshProcess("initialize", databaseOf(records));
    };
    ops["Create/" + label] = [records] { return timeCreate(records); };
    ops["Warm/" + label] = [records] {
      static std::set<size_t> primed;  // the first load of each writes its cache
      if (primed.insert(records).second) (void)timeInFreshProcess("warm", databaseOf(records));
      return timeInFreshProcess("warm", databaseOf(records));
    };
    ops["Digest/" + label] = [records] {
      return timeInFreshProcess("digest", databaseOf(records));
    };
  }
  ops["ToolExec"] = [] { return timeToolRun({AMSCAN_TOOL, "--version"}); };
  ops["ToolStart/cold"] = [] { return timeToolStart(false); };
  ops["ToolStart/warm"] = [] { return timeToolStart(true); };  // the first run writes the cache
  for (const JobsSet& set : kJobsSets) {
    for (const int jobs : {1, 2, 4, 8}) {
      const std::string n = std::to_string(jobs);
      ops[std::string(set.name) + "/" + n] = [&set, jobs] {
        return timeJobs(jobs, set.directory());
      };
      ops[std::string(set.ceiling) + "/" + n] = [&set, jobs] {
        return timeCeiling(jobs, set.directory());
      };
    }
  }
  return ops;
}

std::vector<RatioFigure> ratioFigures(const std::vector<std::string>& apks) {
  std::vector<RatioFigure> figures;
  const std::string top = countLabel(recordCounts().back());
  for (const PackageShape& shape : kPackages) {
    const std::string p = shape.label;
    figures.push_back({"scan " + p + ", " + top + " / 1k records", "Scan/" + p + "/" + top,
                       "Scan/" + p + "/1k", "<= 1.25x"});
  }
  for (const Mix& mix : kMixes) {
    for (const PackageShape* shape : {&kPackages[0], &kPackages[2]}) {
      const std::string scan = "Scan/" + std::string(shape->label) + "/" + mix.label + "/";
      figures.push_back(
          {"scan " + std::string(shape->label) + ", " + top + " / 1k, " + mix.label + " mix",
           scan + top, scan + "1k", "<= 1.25x"});
    }
  }
  for (const Mix& mix : kMixes) {
    const std::string tail = std::string(mix.label) + "/" + top;
    figures.push_back({"rules coverage's scan / scan, 0.2MB, " + top + ", " + mix.label + " mix",
                       "Measured/0.2MB/" + tail, "Scan/0.2MB/" + tail, "<= 1.25x"});
  }
  for (const PackageShape& shape : kPackages) {
    const std::string p = shape.label;
    for (const char* records : {"1k", "100k"}) {
      figures.push_back({"scan " + p + " (" + records + " records) / its floor",
                         "Scan/" + p + "/" + records, "Floor/" + p, "<= 1.15x"});
    }
  }
  figures.push_back({"scan 18MB against 100k certificate rules / its floor",
                     "Scan/18MB/certificates", "Floor/18MB", "no DEX read"});
  figures.push_back({"scan 18MB signed v1 v2 v3, signers verified / signer given",
                     "Scan/18MB-signed/1k", "Scan/18MB-signed/1k/signer-given", "<= 1.05x"});
  figures.push_back({"scan 0.2MB signed v1 v2 v3, signers verified / signer given",
                     "Scan/0.2MB-signed/1k", "Scan/0.2MB-signed/1k/signer-given", "-"});
  for (const std::string& apk : apks) {
    const std::string base = std::filesystem::path(apk).filename().string();
    figures.push_back({"scan " + base + " (100k records) / its floor", "Scan/apk/" + base + "/100k",
                       "Floor/apk/" + base, "<= 1.15x"});
  }
  for (const size_t records : recordCounts()) {
    const std::string label = countLabel(records);
    const int pairs = records >= 1000000 ? 3 : records >= 100000 ? 7 : 0;
    figures.push_back({"initialize " + label + " / read + decipher", "Initialize/" + label,
                       "ReadDecipher/" + label, "<= 3x", pairs});
    figures.push_back({"db create " + label + " / initialize", "Create/" + label,
                       "Initialize/" + label, "<= 3x", pairs});
    figures.push_back({"warm start " + label + " (index cache) / initialize", "Warm/" + label,
                       "Initialize/" + label, "<= 0.2x", pairs});
    figures.push_back({"  SHA-256 of the file " + label + " / read + decipher", "Digest/" + label,
                       "ReadDecipher/" + label, "-", pairs});
  }
  figures.push_back({"tool start (1k records, a 0.2 MB package): warm / cold cache",
                      "ToolStart/warm", "ToolStart/cold", "-", 15});
  figures.push_back({"  warm start / exec + parse alone (amscan --version)", "ToolStart/warm",
                     "ToolExec", "-", 15});
  for (const JobsSet& set : kJobsSets) {
    for (const int jobs : {2, 4, 8}) {
      const std::string n = std::to_string(jobs);
      figures.push_back({"--jobs 1 / --jobs " + n + " over 200 packages of " + set.sizes,
                         std::string(set.name) + "/1", std::string(set.name) + "/" + n,
                         jobs == 8 ? ">= 6.5x" : "-", set.pairs});
      figures.push_back({"  the machine's ceiling: 1 / " + n + " threads inflating",
                         std::string(set.ceiling) + "/1", std::string(set.ceiling) + "/" + n, "-",
                         set.pairs});
    }
  }
  return figures;
}

void registerAll(const std::vector<RatioFigure>& figures, const std::vector<std::string>& apks) {
  static const std::map<std::string, Operation> ops = operations(apks);
  for (const RatioFigure& figure : figures) {
    const Operation& numerator = ops.at(figure.numerator);
    const Operation& denominator = ops.at(figure.denominator);
    benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(
        pairName(figure).c_str(),
        [&numerator, &denominator](benchmark::State& s) { pairOnce(s, numerator, denominator); });
    b->Unit(benchmark::kMillisecond);
    if (figure.pairs > 0) {
      b->Iterations(figure.pairs);
    } else {
      b->MinTime(1.0);
    }
  }
}

std::vector<std::string> benchApks() {
  std::vector<std::string> apks;
  const char* dir = std::getenv("AMSCAN_BENCH_APKS");
  if (dir == nullptr || *dir == 0) return apks;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    if (entry.path().extension() == ".apk") apks.push_back(entry.path().string());
  }
  std::sort(apks.begin(), apks.end());
  return apks;
}

void printRatios(const RatioReporter& r, const std::vector<RatioFigure>& figures,
                 const std::string& self) {
  std::printf("\nRatios (same run; the median of pairs timed in turn, lowest-highest):\n");
  for (const RatioFigure& figure : figures) {
    const std::string name = pairName(figure);
    const double ratio = r.counter(name, "ratio");
    if (ratio <= 0) {
      std::printf("  %-58s not measured\n", figure.what.c_str());
      continue;
    }
    std::printf("  %-58s %7.2fx   (%.2f-%.2fx; %.3f ms / %.3f ms; goal %s)\n", figure.what.c_str(),
                ratio, r.counter(name, "lowest"), r.counter(name, "highest"),
                r.counter(name, "numerator_ms"), r.counter(name, "denominator_ms"),
                figure.goal.c_str());
  }
  double load[1] = {0};
  if (getloadavg(load, 1) != 1) load[0] = 0;
  std::printf("  (%ld processors online; load average %.1f: other work shares them)\n",
              sysconf(_SC_NPROCESSORS_ONLN), load[0]);
  for (const size_t records : recordCounts()) {
    const Peak peak = measurePeak(self, databaseOf(records));
    std::printf("  %-58s %7.2fx   (%.1f MB over a %.1f MB file; goal <= 1.5x)\n",
                ("peak memory of initialize and a scan " + countLabel(records) + " / file").c_str(),
                peak.fileMegabytes > 0 ? peak.megabytes / peak.fileMegabytes : 0.0, peak.megabytes,
                peak.fileMegabytes);
    // The cache of this database was written by the warm start's first load, or is now.
    ScanOptions writing = optionsFor(true, databaseOf(records));
    Scanner primer(databaseOf(records), writing);
    (void)primer.initialize();
    const Peak warm = measurePeak(self, databaseOf(records), true);
    const double cold = peak.privateClean + peak.privateDirty;
    const double mapped = warm.privateClean + warm.privateDirty;
    std::printf("  %-58s %7.2fx   (%.1f MB (%.1f dirty) / %.1f MB (%.1f dirty); goal <= 0.3x)\n",
                ("private memory of a warm start " + countLabel(records) + " / cold").c_str(),
                cold > 0 ? mapped / cold : 0.0, mapped, warm.privateDirty, cold,
                peak.privateDirty);
  }
}

}  // namespace
}  // namespace kiln::bench

int main(int argc, char** argv) {
  if (argc == 3 && std::strncmp(argv[1], "--peak=", 7) == 0)
    return kiln::bench::peakChild(argv[1] + 7, argv[2]);
  if (argc == 2 && std::strncmp(argv[1], "--time=", 7) == 0)
    return kiln::bench::timedChild(argv[1] + 7);
  if (argc == 2 && std::strncmp(argv[1], "--write-fixtures=", 17) == 0)
    return kiln::bench::writeFixtures(argv[1] + 17);
  benchmark::Initialize(&argc, argv);
  const std::vector<std::string> apks = kiln::bench::benchApks();
  const std::vector<kiln::bench::RatioFigure> figures = kiln::bench::ratioFigures(apks);
  kiln::bench::registerAll(figures, apks);
  kiln::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  kiln::bench::printRatios(reporter, figures,
                           std::filesystem::read_symlink("/proc/self/exe").string());
  benchmark::Shutdown();
  return 0;
}
