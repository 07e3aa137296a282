// vesmer-cli: transcribe, list and download models, time transcriptions.
#include <cstdio>
#include <string>
#include <vector>

#include "bin/vesmer-cli/cli.h"
#include "editions/model_files.h"
#include "vesmer/text.h"

int main(int argc, char** argv) {
  vesmer::set_client_name("vesmer-cli");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto result = vesmer::cli::run_cli(args);
  if (result) return *result;
  // Names in the message are escaped where they were put in; no control
  // character reaches the terminal even from a text that was not.
  std::fprintf(stderr, "vesmer-cli: %s\n", vesmer::terminal_lines(vesmer::lossy_utf8(result.error())).c_str());
  return 1;
}
