// Module file throughput: SHA-1 and CRC-32 against the system's OpenSSL and
// zlib, and the file queries on a 255-member sibling archive.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "api/modhaul.h"
#include "base/crc32.h"
#include "files/testing/module_builder.h"
#include "base/sha1.h"

namespace {

// Deterministic test bytes: i*131 runs through every byte value over 256 steps, and i>>9 adds a
// shift every 512 bytes, so i=0 gives 0 while i=512 gives 1.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  return v;
}

void BM_Sha1Digest(benchmark::State& state) {
  const std::vector<uint8_t> data = pattern(static_cast<size_t>(state.range(0)));
  uint8_t out[20];
  // The same buffer is hashed on every iteration, so after the first pass the data is
  // cache-resident.
  for (auto _ : state) {
    modhaul::sha1Digest(data.data(), static_cast<int32_t>(data.size()), out, 20);
    benchmark::DoNotOptimize(out);
  }
  // Bytes per iteration equal the range argument, so the reported rate is hashing throughput.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// 64 << 10 is 65536 bytes, a 64 KiB input.
BENCHMARK(BM_Sha1Digest)->Arg(64 << 10);

void BM_Sha1DigestPortable(benchmark::State& state) {
  const std::vector<uint8_t> data = pattern(static_cast<size_t>(state.range(0)));
  uint8_t out[20];
  for (auto _ : state) {
    modhaul::sha1DigestPortable(data.data(), static_cast<int32_t>(data.size()), out, 20);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha1DigestPortable)->Arg(64 << 10);

// OpenSSL reference for the same input; out is sized EVP_MAX_MD_SIZE because EVP_Digest may write
// any supported digest length.
void BM_OpenSslSha1(benchmark::State& state) {
  const std::vector<uint8_t> data = pattern(static_cast<size_t>(state.range(0)));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int outLength = 0;
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), out, &outLength, EVP_sha1(), nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenSslSha1)->Arg(64 << 10);

// The running CRC is passed in as 0xFFFFFFFF, and the returned value is kept alive by
// DoNotOptimize.
void BM_Crc32Update(benchmark::State& state) {
  const std::vector<uint8_t> data = pattern(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(modhaul::crc32Update(0xFFFFFFFF, data.data(), static_cast<int32_t>(data.size())));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// 1 << 20 is 1048576 bytes, a 1 MiB input.
BENCHMARK(BM_Crc32Update)->Arg(1 << 20);

void BM_Crc32UpdatePortable(benchmark::State& state) {
  const std::vector<uint8_t> data = pattern(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        modhaul::crc32UpdatePortable(0xFFFFFFFF, data.data(), static_cast<int32_t>(data.size())));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc32UpdatePortable)->Arg(1 << 20);

void BM_ZlibCrc32(benchmark::State& state) {
  const std::vector<uint8_t> data = pattern(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // zlib's crc32 takes 0 as its starting value and applies its own inversion.
    benchmark::DoNotOptimize(crc32(0, data.data(), static_cast<uInt>(data.size())));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ZlibCrc32)->Arg(1 << 20);

// A sibling archive of 255 modules of about 4 KiB each.
struct SiblingArchive {
  // dir is declared before path, so the directory exists before the constructor writes the archive
  // into it and is removed after.
  modhaul::testing::TempDir dir;
  std::string path;
  int64_t bytes = 0;

  SiblingArchive() {
    std::vector<modhaul::testing::ModuleParams> modules;
    std::vector<std::string> names;
    // Produces "big", "big-1", …, "big-254", 255 distinct names.
    for (int i = 0; i < 255; ++i) names.push_back(i == 0 ? "big" : "big-" + std::to_string(i));
    for (const std::string& name : names) {
      modhaul::testing::ModuleParams params;
      params.name = name;
      params.codeSize = 3072;
      params.literalSize = 512;
      params.classCount = 12;
      params.references = {{"netlib", "2.0"}, {"ui", "1.0"}};
      // Each module names the first three modules as its siblings, so every member carries the
      // same small sibling list.
      params.siblings = {names[0], names[1], names[2]};
      modules.push_back(params);
    }
    const std::vector<uint8_t> archive = modhaul::testing::buildSiblingArchive(modules);
    // The archive size is kept so that the query benchmarks can report bytes per second.
    bytes = static_cast<int64_t>(archive.size());
    path = dir.write("big.cod", archive);
  }
};

// A function-local static builds and writes the archive once, on first use, and both query
// benchmarks share it.
const SiblingArchive& siblingArchive() {
  static const SiblingArchive archive;
  return archive;
}

void BM_GetFileInfo255(benchmark::State& state) {
  const SiblingArchive& archive = siblingArchive();
  FileInfo info;
  for (auto _ : state) {
    if (loaderGetFileInfo(archive.path.c_str(), &info) != LOADER_OK) state.SkipWithError("loaderGetFileInfo failed");
    benchmark::DoNotOptimize(info);
  }
  // Each query is counted as reading the whole archive, so the rate compares with the checksum
  // figures.
  state.SetBytesProcessed(state.iterations() * archive.bytes);
}
BENCHMARK(BM_GetFileInfo255);

void BM_GetAllSiblingInfo255(benchmark::State& state) {
  const SiblingArchive& archive = siblingArchive();
  // One record per archive member, with 255 passed as the capacity.
  std::vector<SiblingInfo> records(255);
  for (auto _ : state) {
    if (loaderGetAllSiblingInfo(archive.path.c_str(), records.data(), 255) != LOADER_OK) {
      state.SkipWithError("loaderGetAllSiblingInfo failed");
    }
    benchmark::DoNotOptimize(records.data());
  }
  state.SetBytesProcessed(state.iterations() * archive.bytes);
}
BENCHMARK(BM_GetAllSiblingInfo255);

}  // namespace

BENCHMARK_MAIN();
