// Fuzz target: recent/index.json as the program reads it at start. The bytes are written to the
// index of a scratch data folder ($TMPDIR, else /tmp) and read back; nothing may crash, and an
// index that is read holds at most the items the program lists.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "recent/index.h"
#include "scratch.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fs::path dir = vesmer::fuzz::scratch_data_dir("vs-fuzz-recent");
  {
    std::ofstream out(vesmer::recent_dir(dir) / "index.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  auto items = vesmer::try_read_recent_index(dir);
  if (items && items->size() > vesmer::kRecentLimit) abort();
  return 0;
}
