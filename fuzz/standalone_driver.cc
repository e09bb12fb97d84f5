// A small stand-in for libFuzzer's driver, so fuzz targets also build and run
// with g++ under AddressSanitizer: replays every file of the given corpus
// directories, then feeds `--runs=N` inputs made by mutating corpus entries
// (byte flips, inserts, deletes, splices) from a fixed seed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Everything runs in one process: the files named on the command line become strings in memory,
// each goes to the target once, and then mutated copies go to the same entry point. Mutants are
// drawn from the loaded corpus and never added to it, so changes do not build up from run to run.
// A target reports a failure by ending the process, so the closing summary prints only when each
// input has returned.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::string> load_corpus(int argc, char** argv, long& runs) {
  std::vector<std::string> corpus;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--runs=", 7) == 0) {
      // Text that is not a number gives 0, which means replay only; a repeated option overrides
      // the earlier one.
      runs = std::strtol(argv[i] + 7, nullptr, 10);
      continue;
    }
    std::filesystem::path p(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      // Only the directory's direct entries are read; it does not descend into subdirectories.
      for (const auto& entry : std::filesystem::directory_iterator(p, ec)) {
        std::ifstream in(entry.path(), std::ios::binary);
        corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    } else if (std::filesystem::is_regular_file(p, ec)) {
      std::ifstream in(p, std::ios::binary);
      corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  // mutate takes a remainder by the corpus size, so the corpus must hold at least one entry.
  if (corpus.empty()) corpus.emplace_back("{}");
  return corpus;
}

std::string mutate(const std::vector<std::string>& corpus, std::mt19937_64& rng) {
  std::string s = corpus[rng() % corpus.size()];
  static const char kTokens[][8] = {"{", "}", "[", "]", ",", ":", "\"", "\\u", "null", "1e9", "-0", "\\ud800", "\xff"};
  int edits = 1 + static_cast<int>(rng() % 8);
  for (int e = 0; e < edits; ++e) {
    // The position may equal the size: for "{}" it is 0 to 2, where 2 makes an insert append and
    // the overwrite, erase and bit flip do nothing.
    std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 5) {
      case 0:
        if (!s.empty() && pos < s.size()) s[pos] = static_cast<char>(rng());
        break;
      case 1:
        s.insert(pos, kTokens[rng() % std::size(kTokens)]);
        break;
      case 2:
        // erase stops at the end of the string, so a count past it is harmless.
        if (!s.empty() && pos < s.size()) s.erase(pos, 1 + rng() % 4);
        break;
      case 3: {
        const std::string& other = corpus[rng() % corpus.size()];
        if (!other.empty()) {
          std::size_t from = rng() % other.size();
          s.insert(pos, other.substr(from, 1 + rng() % 32));
        }
        break;
      }
      default:
        if (!s.empty() && pos < s.size()) s[pos] = static_cast<char>(s[pos] ^ (1 << (rng() % 8)));
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 0;
  std::vector<std::string> corpus = load_corpus(argc, argv, runs);
  for (const std::string& input : corpus) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  }
  // The fixed seed repeats a run only if the corpus loads in the same order, and directory
  // iteration promises none.
  std::mt19937_64 rng(0x5eed);
  for (long i = 0; i < runs; ++i) {
    std::string input = mutate(corpus, rng);
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  }
  std::printf("fuzz: %zu corpus inputs, %ld mutations, no crash\n", corpus.size(), runs);
  return 0;
}
