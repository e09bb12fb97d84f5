// A stand-in for tmux that answers from a script: the bridge engine's fuzz
// target writes, in $DZ_FAKE_TMUX_DIR, the answers of the calls to come
// ("answers": records separated by NUL bytes, each an exit code digit, the
// standard output, and after a 0x01 byte the standard error), and each run
// of this program takes the next (the count is kept in "calls"; past the
// last record the last one answers again). Standard input is read and
// dropped, as tmux's load-buffer reads it.
//
// A format with separators (list-sessions) carries a random token the
// engine's reader looks for: each 0x1F of the answer becomes the field
// separator with that token and each 0x1E the record's end with it, so a
// script can write records without knowing the token.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir_env = std::getenv("DZ_FAKE_TMUX_DIR");
  if (dir_env == nullptr) return 2;
  const std::string dir = dir_env;
  char buf[4096];
  while (::read(0, buf, sizeof buf) > 0) {
  }

  const std::string calls_path = dir + "/calls";
  const long call = std::strtol(read_file(calls_path).c_str(), nullptr, 10);
  std::ofstream(calls_path, std::ios::trunc) << (call + 1);

  std::vector<std::string> answers;
  const std::string all = read_file(dir + "/answers");
  for (std::size_t at = 0; at < all.size();) {
    std::size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    answers.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  if (answers.empty()) return 0;
  const std::string& answer = answers[std::min<std::size_t>(static_cast<std::size_t>(call), answers.size() - 1)];

  std::string token;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::size_t open = arg.find('\x1f');
    const std::size_t close = open == std::string::npos ? open : arg.find('\x1f', open + 1);
    if (close != std::string::npos) token = arg.substr(open + 1, close - open - 1);
  }

  const int code = answer.empty() ? 0 : answer[0] - '0';
  const std::string body = answer.empty() ? "" : answer.substr(1);
  const std::size_t split = body.find('\x01');
  std::string out = body.substr(0, split);
  const std::string err = split == std::string::npos ? "" : body.substr(split + 1);
  if (!token.empty()) {
    std::string filled;
    for (char c : out) {
      if (c == '\x1f') {
        filled += "\x1f" + token + "\x1f";
      } else if (c == '\x1e') {
        filled += "\x1e" + token;
      } else {
        filled += c;
      }
    }
    out = std::move(filled);
  }
  write_all(1, out);
  write_all(2, err);
  return code;
}
