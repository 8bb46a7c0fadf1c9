// Replays a fuzz target's seed corpus, then a fixed series of mutations of
// it (bit flips, truncations, splices, repeated bytes), so every build checks
// that the decoders survive damaged input. The real fuzzing is libFuzzer's.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Links with one target's entry point and feeds it inputs from a plain main. Each entry of the
// directory in the first argument becomes one input, and all of them run unchanged before any
// mutation. Every later round changes a copy of one seed in one way. The target's return value is
// ignored, so a failed check shows by ending the process.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::vector<std::uint8_t>& input) { LLVMFuzzerTestOneInput(input.data(), input.size()); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::vector<std::uint8_t>> corpus;
  if (argc > 1 && std::filesystem::is_directory(argv[1])) {
    for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
      std::ifstream in(entry.path(), std::ios::binary);
      corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  // The empty input also keeps the corpus non-empty when no directory is given, so the modulo by
  // its size below never divides by zero.
  corpus.emplace_back();
  for (const auto& input : corpus) run(input);

  std::mt19937 rng(20261218);
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 3000;
  for (int i = 0; i < rounds; ++i) {
    // A copy, so damage does not build up in the seeds from round to round.
    std::vector<std::uint8_t> input = corpus[rng() % corpus.size()];
    switch (rng() % 5) {
      case 0:
        for (int k = 0; k < 4 && !input.empty(); ++k)
          input[rng() % input.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        if (!input.empty()) input.resize(rng() % input.size());
        // The result is strictly shorter: 10 bytes become 0 to 9.
        break;
      case 2: {
        const auto& other = corpus[rng() % corpus.size()];
        if (!other.empty()) {
          // An empty input has no valid modulus, so the tail of the other seed goes in at 0.
          std::size_t at = input.empty() ? 0 : rng() % input.size();
          std::size_t from = rng() % other.size();
          input.insert(input.begin() + static_cast<long>(at), other.begin() + static_cast<long>(from), other.end());
        }
        break;
      }
      case 3:
        if (!input.empty()) {
          std::size_t at = rng() % input.size();
          input.insert(input.begin() + static_cast<long>(at), rng() % 64, input[at]);
        }
        break;
      default:
        for (int k = 0; k < 8; ++k) input.push_back(static_cast<std::uint8_t>(rng()));
    }
    run(input);
  }
  std::printf("replayed %zu seeds and %d mutations\n", corpus.size(), rounds);
  return 0;
}
