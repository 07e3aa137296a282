#pragma once
// The handlers of the page's commands, each `Answer name(Call&)`; the table in
// commands.cpp says how each runs. A command is added by writing its handler,
// declaring it here and replacing `not_built` in its table line.

#include "dispatch.h"

namespace vesmer {

// Job control and the files given to the program (commands_inline.cpp).
Answer stop(Call& call);
Answer quiet(Call& call);
Answer install_cli(Call& call);

}  // namespace vesmer
