#pragma once
// The handlers of the page's commands, each `Answer name(Call&)`; the table in
// commands.cpp says how each runs. A command is added by writing its handler,
// declaring it here and replacing `not_built` in its table line.

#include "dispatch.h"

namespace vesmer {

// Commands that answer at once (commands_inline.cpp).
Answer stop(Call& call);
Answer quiet(Call& call);
Answer install_cli(Call& call);
Answer existing(Call& call);
Answer initial_files(Call& call);
Answer recent_list(Call& call);
Answer text_of(Call& call);
Answer reveal(Call& call);
Answer set_prefs(Call& call);
Answer credits(Call& call);
Answer npu_notice(Call& call);

// The whole state of the back end (status.cpp).
Answer status(Call& call);

}  // namespace vesmer
