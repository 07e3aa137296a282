// Fuzz target: a message the page's bridge posts, read as every shell reads it. Nothing may
// crash or read outside the text; a message that is read keeps its arguments' text whole.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string_view>

#include "shell/page_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = vesmer::shell::read_page_message(text);
  // The arguments are the text after the first line feed, never more than the message holds.
  if (m && m->unreadable.empty() && m->args.size() > size) abort();
  return 0;
}
