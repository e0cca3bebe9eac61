// Extraction throughput on generated corpora of shipping labels, next to plain memchr passes over
// the same bytes: the floor that any scan of the whole job has to pay. bench/extract_ratios.sh
// runs them together and prints each corpus's extraction time over its floor.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "zpl/extract_barcodes.h"

namespace {

constexpr size_t kCorpusBytes = 8 << 20;

// Labels as common label software writes them: a logo as ^GFA hex data on some of them, address
// text fields, a CODE 128, a QR code and an EAN-13, one field with ^FH escapes.
std::string make_corpus(bool with_graphics) {
  std::mt19937 rng(20261214);
  const auto number = [&](int lo, int hi) { return std::uniform_int_distribution(lo, hi)(rng); };
  const auto digits = [&](int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out.push_back(static_cast<char>('0' + number(0, 9)));
    return out;
  };
  static constexpr char kHex[] = "0123456789ABCDEF";
  static const char* const kNames[] = {"Ada Lovelace", "Grace Hopper", "Alan Turing",
                                       "Katherine Johnson", "Edsger Dijkstra"};
  static const char* const kCities[] = {"Berlin", "Lyon", "Porto", "Gdansk", "Utrecht"};

  std::string corpus;
  corpus.reserve(kCorpusBytes + 16384);
  while (corpus.size() < kCorpusBytes) {
    corpus += "^XA\n^CI28\n^PW812^LL1218^LH0,0\n";
    if (with_graphics && number(0, 1) == 1) {
      const int row_bytes = number(20, 60);
      const int rows = number(40, 120);
      const int total = row_bytes * rows;
      corpus += "^FO40,40^GFA," + std::to_string(total) + "," + std::to_string(total) + "," +
                std::to_string(row_bytes) + ",";
      for (int i = 0; i < total * 2; ++i) corpus.push_back(kHex[number(0, 15)]);
      corpus += "^FS\n";
    }
    corpus += "^FO40,200^A0N,40,40^FDShip to: ";
    corpus += kNames[number(0, 4)];
    corpus += "^FS\n^FO40,250^A0N,30,30^FD" + std::to_string(number(1, 999)) +
              " Harbour Street^FS\n^FO40,290^A0N,30,30^FD" + digits(5) + " " +
              kCities[number(0, 4)] + "^FS\n^FO40,340^GB730,3,3^FS\n";
    corpus += "^BY3,2,120\n^FO60,380^BCN,120,Y,N,N^FD>;" + digits(12) + "^FS\n";
    corpus += "^FO60,560^BQN,2,6^FDQA,https://track.example.test/p/" + digits(10) + "^FS\n";
    corpus += "^FO450,560^BEN,80,Y,N^FD" + digits(12) + "^FS\n";
    corpus +=
        "^FO40,800^A0N,25,25^FH^FDWeight_3A " + std::to_string(number(1, 30)) + " kg^FS\n^PQ1^XZ\n";
  }
  return corpus;
}

constexpr size_t kDenseBytes = 64 << 20;

// Dense shipping labels: five barcodes each (CODE 128 with a start code and an FNC1, QR, EAN-13,
// Data Matrix, PDF417), a few text fields, one ^FH field with escapes and a small ^GFA logo.
std::string make_dense_corpus() {
  std::mt19937 rng(20261215);
  const auto number = [&](int lo, int hi) { return std::uniform_int_distribution(lo, hi)(rng); };
  const auto digits = [&](int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out.push_back(static_cast<char>('0' + number(0, 9)));
    return out;
  };
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string corpus;
  corpus.reserve(kDenseBytes + 4096);
  while (corpus.size() < kDenseBytes) {
    corpus += "^XA^CI28^PW812^LL1218\n^FO20,20^GFA,64,64,8,";
    for (int i = 0; i < 128; ++i) corpus.push_back(kHex[number(0, 15)]);
    corpus += "^FS\n^FO40,200^A0N,30,30^FDShip to: Unit " + std::to_string(number(1, 99)) +
              "^FS^FO40,240^A0N,30,30^FD" + digits(5) + " Utrecht^FS\n";
    corpus += "^BY3^FO60,300^BCN,100,Y,N,N^FD>;>8" + digits(18) + "^FS\n";
    corpus += "^FO60,420^BQN,2,5^FDQA,SHP" + digits(14) + "^FS\n";
    corpus += "^FO450,420^BEN,80,Y,N^FD" + digits(12) + "^FS\n";
    corpus += "^FO60,560^BXN,6,200^FD " + digits(16) + " ^FS\n";
    corpus += "^FO60,700^B7N,6,3^FDREF" + digits(9) + "^FS\n";
    corpus += "^FO40,900^A0N,25,25^FH^FDWeight_3A " + std::to_string(number(1, 30)) +
              " kg _E2_82_AC^FS\n^PQ1^XZ\n";
  }
  return corpus;
}

// Argument: 0 = the 8 MiB labels without graphics, 1 = with graphics, 2 = the dense 64 MiB.
const std::string& corpus(int64_t which) {
  static const std::string without = make_corpus(false);
  static const std::string with = make_corpus(true);
  static const std::string dense = make_dense_corpus();
  return which == 2 ? dense : which == 1 ? with : without;
}

void BM_ExtractBarcodes(benchmark::State& state) {
  const std::string& job = corpus(state.range(0));
  size_t found = 0;
  for (auto _ : state) {
    auto barcodes = brimtrace::extract_barcodes(job);
    found = barcodes.size();
    benchmark::DoNotOptimize(barcodes);
    // Freeing the result is no part of extraction: the program keeps it with the job's record.
    state.PauseTiming();
    { auto gone = std::move(barcodes); }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * job.size()));
  state.counters["barcodes"] = static_cast<double>(found);
}

// The floor that any reading of the commands pays: one memchr pass counting every '^'.
void BM_MemchrCountCarets(benchmark::State& state) {
  const std::string& job = corpus(state.range(0));
  size_t carets = 0;
  for (auto _ : state) {
    carets = 0;
    const char* at = job.data();
    const char* const end = job.data() + job.size();
    while ((at = static_cast<const char*>(std::memchr(at, '^', end - at))) != nullptr) {
      ++carets;
      ++at;
    }
    benchmark::DoNotOptimize(carets);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * job.size()));
  state.counters["carets"] = static_cast<double>(carets);
}

// Memory bandwidth alone: one memchr over every byte, for a byte the corpus does not contain.
void BM_MemchrFloor(benchmark::State& state) {
  const std::string& job = corpus(state.range(0));
  for (auto _ : state) {
    const void* hit = std::memchr(job.data(), '\x01', job.size());
    benchmark::DoNotOptimize(hit);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * job.size()));
}

BENCHMARK(BM_ExtractBarcodes)->ArgName("corpus")->Arg(1)->Arg(0)->Arg(2);
BENCHMARK(BM_MemchrCountCarets)->ArgName("corpus")->Arg(1)->Arg(0)->Arg(2);
BENCHMARK(BM_MemchrFloor)->ArgName("corpus")->Arg(1)->Arg(0)->Arg(2);

}  // namespace
